#!/bin/sh
# The scaling benchmark (`make bench-scale`): wall seconds and peak resident
# memory of qvpack create, qvpack verify, qvunzip -t, the launcher's
# -extract and a whole launcher run on generated payloads of a few GiB and
# on many small files, beside the same work done by 7z, bsdtar and
# makeself. One round of each; prints a Markdown table (also written to
# a file, below). What it runs and how: bench/README.md.
#
# Usage: bench/scale.sh [BUILD]   (default build-bench; needs BUILD/bin/qvpack,
#                                  BUILD/bin/setup and BUILD/bench/stamp/setup)
#   QV_SCALE_SIZES="1 5 10"   payloads of generated data, in GiB (decimals allowed)
#   QV_SCALE_SMALL=100000     files of the small-file payload (0: none)
#   QV_SCALE_DIR=DIR          where the scratch directory goes (default: the
#                             candidate with the most free space that is not tmpfs)
#   QV_SCALE_TIMEOUT=7200     seconds one run may take before it is ended
#   QV_SCALE_TABLE=FILE       where the table is written (default BUILD/bench_scale.md)
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-bench}" && pwd) || exit 2
sizes=${QV_SCALE_SIZES:-1 5 10}
small=${QV_SCALE_SMALL:-100000}
limit=${QV_SCALE_TIMEOUT:-7200}
qvpack=$build/bin/qvpack
qvunzip=$build/bin/qvunzip
stamp=$build/bench/stamp/setup
for f in "$qvpack" "$qvunzip" "$build/bin/setup" "$stamp"; do
  if [ ! -x "$f" ]; then
    echo "scale.sh: $f is missing (build with -DQV_BENCH=ON, as make bench does)" >&2
    exit 2
  fi
done
. "$top/bench/common.sh"
need_programs scale.sh /usr/bin/time /usr/bin/timeout /usr/bin/7z /usr/bin/bsdtar /usr/bin/makeself \
  python3

# The scratch directory: below QV_SCALE_DIR, else below whichever of the
# /var/tmp, /tmp and the build directory has the most free space and is
# not a file system in memory (the first of equals).
make_scratch qvscale "${QV_SCALE_DIR:-}" "$build"
mkdir "$S/work" "$S/tmp" "$S/home"
results=$S/results.tsv
: >"$results"
table=${QV_SCALE_TABLE:-$build/bench_scale.md}

say() { echo "== $*" >&2; }

# The first line of a message that is not blank, safe in a Markdown table,
# the scratch directory named SCRATCH, at most 160 bytes.
first_line() {
  grep -m1 -v '^[[:space:]]*$' "$1" | tr '\t|`' '   ' | sed "s|$S|SCRATCH|g" | cut -c1-160
}

# Appends one row: payload label, group, tool, operation, state ("ok" or
# the failure text), seconds, peak KiB, output bytes.
record() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$label" "$1" "$2" "$3" "$4" "${5:-}" "${6:-}" \
    "${7:-}" >>"$results"
}

# measure GROUP TOOL OPERATION CWD OUT [VAR=VALUE]... -- COMMAND...
# Syncs (not timed), runs COMMAND in CWD under /usr/bin/time with a clean
# environment (PATH, HOME, TMP and TMPDIR in the scratch directory, and the
# VAR=VALUE given), standard output into a file (into /dev/null when OUT
# is "-"), and records its seconds and peak memory, or its failure. A run
# that leaves anything in TMP fails too. Returns 0 when it succeeded.
measure() {
  group=$1 tool=$2 op=$3 cwd=$4 out=$5
  shift 5
  vars=
  while [ "$1" != -- ]; do
    vars="$vars $1"
    shift
  done
  shift
  sync
  rm -f "$S/time.txt"
  stdout=$S/stdout.txt
  [ "$out" = - ] && stdout=/dev/null
  (cd "$cwd" && exec env -i PATH=/usr/bin:/bin HOME="$S/home" TMP="$S/tmp" TMPDIR="$S/tmp" \
    $vars /usr/bin/time -f '%e %M' -o "$S/time.txt" \
    /usr/bin/timeout --foreground -k 30 "$limit" "$@") </dev/null >"$stdout" 2>"$S/stderr.txt"
  status=$?
  left=$(find "$S/tmp" -mindepth 1 -maxdepth 1 | wc -l)
  find "$S/tmp" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  set -- $(tail -1 "$S/time.txt" 2>/dev/null)
  secs=${1:-} kib=${2:-}
  if [ $status -eq 124 ]; then
    state="failed (status 124: ended after $limit s)"
  elif [ $status -ne 0 ]; then
    msg=$(first_line "$S/stderr.txt")
    [ -n "$msg" ] || [ "$stdout" = /dev/null ] || msg=$(first_line "$stdout")
    state="failed (status $status: ${msg:-no message})"
  elif [ "$left" -ne 0 ]; then
    state="failed ($left entries left in TMP)"
  else
    state=ok
  fi
  bytes=
  [ -n "$made" ] && [ -f "$made" ] && bytes=$(stat -c %s "$made")
  record "$group" "$tool" "$op" "$state" "$secs" "$kib" "$bytes"
  say "$label: $tool, $op: ${secs:-?} s, ${kib:-?} KiB, $state"
  made=
  [ "$state" = ok ]
}

# The self-extractor runs: the launcher file and makeself's file, each
# starting the stamp setup program, which must have run.
launch() {
  rm -f "$S/stamp"
  measure "$@" && { [ -f "$S/stamp" ] || fix_last "failed (the setup program did not run)"; }
}

# Replaces the state of the last row (a check after the run failed).
fix_last() {
  awk -F '\t' -v OFS='\t' -v s="$1" 'NR > 1 { print prev } { prev = $0 } END {
    $0 = prev; $5 = s; $6 = ""; $7 = ""; $8 = ""; print }' "$results" >"$results.new"
  mv "$results.new" "$results"
  say "$label: $s"
}

not_run() {
  record "$1" "$2" "$3" "not run ($4)"
}

# Runs every program on the payload in $S/payload.
bench_payload() {
  w=$S/work
  cp "$stamp" "$S/payload/setup"
  made=
  # qvsetup: the payload is the (only) setup directory, so that a run
  # stages all of it; then the ZIP archive f0_001 out of the launcher file
  # for the ZIP testers.
  zip= zipnote=
  made=$w/launcher.bin
  if measure create qvpack 'create: `qvpack create --setup-dir`' "$w" "" -- \
    "$qvpack" create -o "$w/launcher.bin" --setup-dir "$S/payload"; then
    measure verify qvpack 'verify: `qvpack verify`' "$w" "" -- "$qvpack" verify "$w/launcher.bin"
    made=$w/ext/f0_001
    mkdir "$w/ext"
    if measure extract launcher 'members out: `-extract`' "$w" "" -- \
      "$w/launcher.bin" -extract "$w/ext"; then
      zip=$w/ext/f0_001
      rm -f "$w/ext/setup"
    fi
  else
    not_run verify qvpack 'verify: `qvpack verify`' "qvpack create failed"
    not_run extract launcher 'members out: `-extract`' "qvpack create failed"
  fi
  made=
  if [ -z "$zip" ]; then
    # No setup archive to test: the testers read 7z's ZIP of the payload.
    made=$w/7z.zip
    measure create 7z 'create: `7z a -tzip -mx=5 -mmt=1`' "$S/payload" "" -- \
      7z a -tzip -mx=5 -mmt=1 -bso0 -bsp0 "$w/7z.zip" . && zip=$w/7z.zip zipnote=" (7z's ZIP)"
  fi
  if [ -n "$zip" ]; then
    measure test qvunzip "test$zipnote: \`qvunzip -t\`" "$w" "" -- "$qvunzip" -t "$zip"
    measure test 7z "test$zipnote: \`7z t\`" "$w" "" -- 7z t -bso0 -bsp0 "$zip"
    measure test bsdtar "read all$zipnote: \`bsdtar -xOf\`" "$w" - -- bsdtar -xOf "$zip"
  else
    for t in qvunzip 7z bsdtar; do
      not_run test $t test "no ZIP archive of the payload"
    done
  fi
  rm -rf "$w/ext"
  if [ -f "$w/launcher.bin" ]; then
    launch run launcher 'run: launcher file' "$w" "" QV_STAMP="$S/stamp" -- \
      "$w/launcher.bin" -r:bench
  else
    not_run run launcher 'run: launcher file' "qvpack create failed"
  fi
  rm -f "$w/launcher.bin"
  if [ "$zip" != "$w/7z.zip" ]; then
    made=$w/7z.zip
    measure create 7z 'create: `7z a -tzip -mx=5 -mmt=1`' "$S/payload" "" -- \
      7z a -tzip -mx=5 -mmt=1 -bso0 -bsp0 "$w/7z.zip" .
  fi
  rm -f "$w/7z.zip"
  made=$w/bsdtar.zip
  measure create bsdtar 'create: `bsdtar --format zip -cf`' "$w" "" -- \
    bsdtar --format zip -cf "$w/bsdtar.zip" -C "$S/payload" .
  rm -f "$w/bsdtar.zip"
  made=$w/makeself.run
  if measure create makeself 'create: `makeself --nox11`' "$w" "" -- \
    makeself --nox11 --quiet "$S/payload" "$w/makeself.run" "scale benchmark" ./setup; then
    measure verify makeself 'verify: `--check`' "$w" "" -- sh "$w/makeself.run" --check
    launch run makeself 'run: makeself file' "$w" "" QV_STAMP="$S/stamp" -- \
      sh "$w/makeself.run" --nox11 --quiet
  else
    not_run verify makeself 'verify: `--check`' "makeself failed"
    not_run run makeself 'run: makeself file' "makeself failed"
  fi
  rm -rf "$w/makeself.run" "$S/payload"
}

# Free space (KiB) where the scratch directory lies.
free_kib() {
  df -Pk "$S" | awk 'NR == 2 { print $4 }'
}

# Generates one payload (big GIB or small COUNT) into $S/payload and runs
# everything on it, unless the disk cannot hold about three copies of it
# (the payload, the launcher file and its ZIP, the staged tree).
one_payload() {
  kind=$1 n=$2
  need=$(awk -v k="$kind" -v n="$n" 'BEGIN { printf "%d", k == "big" ? n * 3.2 * 1048576 + 1048576 : n * 15 + 1048576 }')
  if [ "$(free_kib)" -lt "$need" ]; then
    label="$n $kind"
    record all - - "not run (about $((need / 1048576)) GiB of free space needed in $base)"
    return
  fi
  say "generating the payload: $kind $n"
  t0=$(date +%s)
  python3 "$top/scripts/scale-payload.py" "$kind" "$S/payload" "$n" || exit 1
  set -- $(find "$S/payload" -type f -printf '%s\n' | awk '{ n++; s += $1 } END { print n, s }')
  if [ "$kind" = big ]; then
    label="$n GiB ($1 files)"
  else
    label=$(awk -v n="$1" -v s="$2" 'BEGIN { printf "%d small files (%.0f MiB)", n, s / 1048576 }')
  fi
  say "$label generated in $(($(date +%s) - t0)) s"
  bench_payload
}

started=$(date +%s)
for g in $sizes; do
  one_payload big "$g"
done
[ "$small" -gt 0 ] && one_payload small "$small"
elapsed=$(($(date +%s) - started))

# The table: each row's seconds and peak memory against qvsetup's row of
# the same group (the first row of each group is qvsetup's).
{
  table_head "Scaling benchmark" \
    "QV_SCALE_SIZES=\"$sizes\" QV_SCALE_SMALL=$small, one round, $elapsed s in all."
  echo "| payload | tool | operation | seconds | peak MiB | time, x qvsetup | memory, x qvsetup | output MiB |"
  echo "|---|---|---|---|---|---|---|---|"
  awk -F '\t' '
    function ratio(v, r) {
      if (r <= 0 || v == "") return ""
      return sprintf(v / r < 0.1 ? "%.3fx" : "%.2fx", v / r)
    }
    {
      n++
      for (i = 1; i <= 8; i++) f[n, i] = $i
      if (!(($1, $2) in refs)) {
        refs[$1, $2] = 1
        rs[$1, $2] = ($5 == "ok") ? $6 : ""
        rk[$1, $2] = ($5 == "ok") ? $7 : ""
        rok[$1, $2] = ($5 == "ok")
      }
      if (!(($1, $2) in seen)) { seen[$1, $2] = 1; groups[$1] = groups[$1] " " $2 }
      if (!($1 in pl)) { pl[$1] = 1; order[++np] = $1 }
    }
    END {
      split("create verify extract test run all", go, " ")
      for (p = 1; p <= np; p++)
        for (g = 1; g <= 6; g++)
          for (r = 1; r <= n; r++) {
            if (f[r, 1] != order[p] || f[r, 2] != go[g]) continue
            ok = f[r, 5] == "ok"
            first = (f[r, 3] == "qvpack" || f[r, 3] == "qvunzip" || f[r, 3] == "launcher")
            tr = mr = ""
            if (ok && go[g] != "extract") {
              if (rok[f[r, 1], go[g]]) {
                tr = ratio(f[r, 6], rs[f[r, 1], go[g]])
                mr = ratio(f[r, 7], rk[f[r, 1], go[g]])
              } else if (!first) {
                tr = mr = "n/a"
              }
            }
            printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", f[r, 1], f[r, 3], f[r, 4],
              ok ? f[r, 6] : f[r, 5], ok && f[r, 7] != "" ? sprintf("%.1f", f[r, 7] / 1024) : "",
              tr, mr, ok && f[r, 8] != "" ? sprintf("%.1f", f[r, 8] / 1048576) : ""
          }
    }' "$results"
} >"$table"
show_table
