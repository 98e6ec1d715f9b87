#!/bin/sh
# Runs every libFuzzer target in BIN_DIR for SECONDS (fuzz_engine for twice
# as long), all at once, each from its seed corpus fuzz/corpus/<target>/.
# New inputs go to a scratch copy, so the committed corpus stays small.
# A crash, leak or hang fails the run and leaves its input in fuzz/findings/.
set -u
bin=$(cd "$1" && pwd)
secs=$2
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qvfuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
pids=""
for t in "$bin"/fuzz_*; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  s=$secs
  [ "$name" = fuzz_engine ] && s=$((secs * 2))
  mkdir -p "$work/$name" "$top/fuzz/findings"
  [ -d "$top/fuzz/corpus/$name" ] && cp -r "$top/fuzz/corpus/$name/." "$work/$name/"
  echo "fuzzing $name for ${s}s"
  ( cd "$work" && "$t" -max_total_time="$s" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$top/fuzz/findings/$name-" -print_final_stats=1 \
      "$work/$name" >"$work/$name.log" 2>&1
    rc=$?
    if [ $rc -eq 0 ]; then
      echo "== $name: $(grep '^Done' "$work/$name.log" | tail -n 1)"
    else
      echo "== $name failed (exit $rc):"; tail -n 40 "$work/$name.log"
    fi
    exit $rc ) &
  pids="$pids $!"
done
fail=0
for p in $pids; do
  wait "$p" || fail=1
done
[ $fail -eq 0 ] && echo "fuzz: all targets clean" || echo "fuzz: a target failed"
exit $fail
