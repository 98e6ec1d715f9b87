#!/bin/sh
# The output benchmark (`make bench-output`): how extraction scales with
# the bytes written. qvunzip and bsdtar each extract one ZIP archive of
# generated data (scripts/scale-payload.py, deflated by Python's zipfile
# at level 6) of each size into an empty directory, several rounds; prints
# the median wall, user and system seconds of each and qvunzip's time as a
# share of bsdtar's, as a Markdown table (also written to a file, below).
# What it runs and how: bench/README.md.
#
# Usage: bench/output.sh [BUILD]  (default build-bench; needs BUILD/bin/qvunzip)
#   QV_OUTPUT_BASE=PROGRAM      another qvunzip (an older build) timed beside it,
#                               as "qvunzip (base)"
#   QV_OUTPUT_SIZES="0.1 1 10"  payloads in GiB (decimals allowed)
#   QV_OUTPUT_ROUNDS=3          rounds per tool and size (the median is shown)
#   QV_OUTPUT_CPUS=4-7          CPUs every timed run is pinned to (taskset -c;
#                               empty: not pinned)
#   QV_OUTPUT_DIR=DIR           where the scratch directory goes (default: the
#                               candidate with the most free space that is not tmpfs)
#   QV_OUTPUT_TABLE=FILE        where the table is written (default BUILD/bench_output.md)
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build-bench}" && pwd) || exit 2
sizes=${QV_OUTPUT_SIZES:-0.1 1 10}
rounds=${QV_OUTPUT_ROUNDS:-3}
cpus=${QV_OUTPUT_CPUS-4-7}
table=${QV_OUTPUT_TABLE:-$build/bench_output.md}
qvunzip=$build/bin/qvunzip
if [ ! -x "$qvunzip" ]; then
  echo "output.sh: $qvunzip is missing (build it first, as make bench-output does)" >&2
  exit 2
fi
. "$top/bench/common.sh"
need_programs output.sh /usr/bin/time /usr/bin/bsdtar /usr/bin/taskset python3
base_qvunzip=${QV_OUTPUT_BASE:-}
if [ -n "$base_qvunzip" ] && [ ! -x "$base_qvunzip" ]; then
  echo "output.sh: $base_qvunzip (QV_OUTPUT_BASE) is not a program" >&2
  exit 2
fi
tools="qvunzip bsdtar"
[ -n "$base_qvunzip" ] && tools="qvunzip base bsdtar"
pin=
[ -n "$cpus" ] && pin="taskset -c $cpus"

make_scratch qvoutput "${QV_OUTPUT_DIR:-}" "$build"
results=$S/results.tsv
: >"$results"

say() { echo "== $*" >&2; }

# run TOOL: one timed extraction of $S/payload.zip into the empty $S/out;
# appends "size tool wall user sys" to the results, or a failure.
run() {
  rm -rf "$S/out"
  mkdir "$S/out"
  sync
  case $1 in
    qvunzip) set -- qvunzip "$qvunzip" -qo "$S/payload.zip" ;;
    base) set -- base "$base_qvunzip" -qo "$S/payload.zip" ;;
    bsdtar) set -- bsdtar bsdtar -xf "$S/payload.zip" ;;
  esac
  tool=$1
  shift
  (cd "$S/out" && exec $pin /usr/bin/time -f '%e %U %S' -o "$S/time.txt" "$@") \
    </dev/null >/dev/null 2>"$S/stderr.txt"
  status=$?
  got=$(find "$S/out" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  if [ $status -ne 0 ] || [ "$got" != "$bytes" ]; then
    say "$label: $tool failed (status $status, $got of $bytes bytes): $(head -1 "$S/stderr.txt")"
    printf '%s\t%s\tfailed\n' "$label" "$tool" >>"$results"
  else
    set -- $(tail -1 "$S/time.txt")
    say "$label: $tool: $1 s wall, $2 s user, $3 s system"
    printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$tool" "$1" "$2" "$3" >>"$results"
  fi
  rm -rf "$S/out"
  sync
}

started=$(date +%s)
for g in $sizes; do
  need=$(awk -v n="$g" 'BEGIN { printf "%d", n * 2.5 * 1048576 + 1048576 }')
  set -- $(df -Pk "$S" | awk 'NR == 2 { print $4 }')
  if [ "$1" -lt "$need" ]; then
    say "$g GiB: not run (about $((need / 1048576)) GiB of free space needed in $base)"
    continue
  fi
  say "generating the payload: $g GiB"
  python3 "$top/scripts/scale-payload.py" big "$S/payload" "$g" || exit 1
  bytes=$(find "$S/payload" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
  python3 - "$S/payload.zip" "$S/payload" <<'EOF' || exit 1
import os, sys, zipfile
# Sizes and offsets below 4 GiB fit the classic fields: no Zip64 records
# for them (zipfile writes them from 2 GiB on), only for the members of
# 4 GiB and more.
zipfile.ZIP64_LIMIT = (1 << 32) - 2
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    for n in sorted(os.listdir(sys.argv[2])):
        z.write(os.path.join(sys.argv[2], n), n)
EOF
  rm -rf "$S/payload"
  label="$g GiB ($(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 }') MB)"
  # One untimed extraction each first: the archive and the programs are
  # then in the page cache for every counted round.
  for t in $tools; do
    rm -rf "$S/out"
    mkdir "$S/out"
    (cd "$S/out" && case $t in
      qvunzip) "$qvunzip" -qo "$S/payload.zip" ;;
      base) "$base_qvunzip" -qo "$S/payload.zip" ;;
      bsdtar) bsdtar -xf "$S/payload.zip" ;;
    esac) </dev/null >/dev/null 2>&1
  done
  rm -rf "$S/out"
  sync
  r=0
  while [ $r -lt "$rounds" ]; do
    for t in $tools; do
      run $t
    done
    r=$((r + 1))
  done
  rm -f "$S/payload.zip"
done
elapsed=$(($(date +%s) - started))

{
  table_head "Output benchmark" \
    "CPUs ${cpus:-not pinned}, QV_OUTPUT_SIZES=\"$sizes\", median of $rounds rounds, $elapsed s in all."
  echo "| payload | tool | wall s | user s | system s | wall, x bsdtar | x bsdtar, / smallest |"
  echo "|---|---|---|---|---|---|---|"
  awk -F '\t' -v tools="$tools" '
    function median(list, a, k, i, j, t) {
      k = split(list, a, " ")
      for (i = 1; i <= k; i++)
        for (j = i + 1; j <= k; j++)
          if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    {
      if (!($1 in seen)) { seen[$1] = 1; order[++np] = $1 }
      if ($3 == "failed") { bad[$1, $2] = 1; next }
      w[$1, $2] = w[$1, $2] " " $3; u[$1, $2] = u[$1, $2] " " $4; s[$1, $2] = s[$1, $2] " " $5
    }
    END {
      for (p = 1; p <= np; p++) {
        l = order[p]
        nt = split(tools, tl, " ")
        for (t = 1; t <= nt; t++) {
          k = tl[t]
          name = k == "base" ? "qvunzip (base)" : k
          if ((l, k) in bad) {
            printf "| %s | %s | failed | | | | |\n", l, name
            continue
          }
          ok = k != "bsdtar" && !((l, "bsdtar") in bad)
          ratio = ok ? median(w[l, k]) / median(w[l, "bsdtar"]) : ""
          if (ok && !((k) in first)) first[k] = ratio
          printf "| %s | %s | %.2f | %.2f | %.2f | %s | %s |\n", l, name, median(w[l, k]),
            median(u[l, k]), median(s[l, k]), ok ? sprintf("%.2fx", ratio) : "",
            ok ? sprintf("%.2f", ratio / first[k]) : ""
        }
      }
    }' "$results"
} >"$table"
show_table
