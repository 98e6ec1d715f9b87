#!/bin/sh
# Runs every benchmark program of the Release build in BUILD_DIR, each
# pinned to the CPUs of QV_BENCH_CPUS (a list as taskset -c takes it; 0-3
# by default), then prints again every target line the programs printed
# ("target: ..."), so that all targets and their figures stand together at
# the end. The whole output is kept in BUILD_DIR/bench.log as well (plain
# text: the programs' console colours are switched off). Exits
# with the first failing program's status, after running them all.
set -eu
build=$1
QV_BENCH_CPUS=${QV_BENCH_CPUS:-0-3}
export QV_BENCH_CPUS
log=$build/bench.log
rc=$build/bench.rc
: > "$log"
failed=0
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")" | tee -a "$log"
  { status=0; taskset -c "$QV_BENCH_CPUS" "$b" --benchmark_color=false 2>&1 || status=$?; echo "$status" > "$rc"; } |
    tee -a "$log"
  status=$(cat "$rc")
  if [ "$status" -ne 0 ]; then
    echo "== $(basename "$b") failed (status $status)" | tee -a "$log"
    [ "$failed" -ne 0 ] || failed=$status
  fi
done
rm -f "$rc"
echo "== targets (CPUs $QV_BENCH_CPUS)"
grep '^target: ' "$log" || echo "(no target lines)"
exit "$failed"
