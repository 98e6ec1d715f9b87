#!/bin/sh
# Repeats a sampled mutation check on demand (not part of `make test`):
# each one-line mutant of the list (scripts/mutants.txt by default; its
# format is described at its top) is applied in turn to a scratch copy of
# the tree, which is built and tested with the mutant's ctest filter. A
# mutant is "killed" when a test fails and "survived" when they all pass; a
# line whose text is not found (or not found once) and a mutant that does
# not build are "not applied". The working tree itself is never changed. The copy is
# built without -Werror (a mutant often leaves an unused variable), and the
# tests of every filter must pass on it unchanged before any mutant is
# tried.
#
# Usage: scripts/mutants.sh [LIST]
#   JOBS     parallel build and test jobs (default 6)
#   KEEP=1   keep the scratch copy (its path is printed)
# Exits 0 when every mutant was killed, 1 otherwise.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
list=${1:-$top/scripts/mutants.txt}
jobs=${JOBS:-6}
[ -r "$list" ] || { echo "mutants.sh: cannot read $list" >&2; exit 2; }
list=$(cd "$(dirname "$list")" && pwd)/$(basename "$list")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvmutants-XXXXXX")
if [ "${KEEP:-0}" = 1 ]; then
    echo "scratch copy: $scratch"
else
    trap 'rm -rf "$scratch"' EXIT
fi
# Ends the script with status 2 over the unchanged tree, keeping the copy
# and its log for a look.
fail() {
    trap - EXIT
    echo "mutants.sh: $1 (see $log)" >&2
    exit 2
}
tree=$scratch/tree
mkdir "$tree"
# The tree as it is now (uncommitted edits included), without builds.
(cd "$top" && tar --exclude=./.git --exclude='./build' --exclude='./build-*' -cf - .) |
    (cd "$tree" && tar -xf -)
log=$scratch/log
echo "building the unchanged tree..."
{ cmake -S "$tree" -B "$tree/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$tree/build" -j "$jobs"; } >"$log" 2>&1 </dev/null ||
    fail "the unchanged tree does not build"

# Applies mutant fields to the scratch copy: prints "ok", or why not.
apply() {
    python3 - "$tree" "$1" "$2" "$3" <<'PY'
import sys
tree, where, old, new = sys.argv[1:5]
path, _, nth = where.partition(":")
try:
    text = open(f"{tree}/{path}").read()
except OSError as e:
    print(f"cannot read {path} ({e.strerror})"); sys.exit(0)
lines = text.split("\n")
hits = [i for i, l in enumerate(lines) if old in l]
if nth:
    k = int(nth)
    if k < 1 or k > len(hits):
        print(f"no line {k} holds the text ({len(hits)} do)"); sys.exit(0)
    at = hits[k - 1]
elif len(hits) != 1:
    print(f"{len(hits)} lines hold the text"); sys.exit(0)
else:
    at = hits[0]
lines[at] = lines[at].replace(old, new, 1)
open(f"{tree}/{path}", "w").write("\n".join(lines))
print("ok")
PY
}

# Fields split on " @@ ", blanks around them dropped; written with the
# unit separator, which the shell's read does not merge like blanks.
sep=$(printf '\037')
python3 - "$list" "$sep" <<'PY' >"$scratch/mutants"
import sys
sep = sys.argv[2]
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if not line.strip() or line.lstrip().startswith("#"):
        continue
    f = [x.strip() for x in line.split("@@")]
    if len(f) != 5:
        print(sep.join(["BAD", line, "", "", ""])); continue
    print(sep.join(f))
PY

# Every filter's tests must pass before a mutant can be told killed.
union=
while IFS="$sep" read -r where old new filter what; do
    [ "$where" = BAD ] && continue
    if [ -z "$filter" ]; then union=.; break; fi
    union="${union:+$union|}($filter)"
done <"$scratch/mutants"
echo "testing the unchanged tree..."
(cd "$tree/build" && ctest -j "$jobs" ${union:+-R "$union"}) >"$log" 2>&1 </dev/null ||
    fail "the tests fail on the unchanged tree"

killed=0
survived=0
skipped=0
n=0
while IFS="$sep" read -r where old new filter what; do
    n=$((n + 1))
    if [ "$where" = BAD ]; then
        echo "mutant $n: not applied (not five fields): $old"
        skipped=$((skipped + 1))
        continue
    fi
    file=${where%%:*}
    cp "$tree/$file" "$scratch/pristine" 2>/dev/null || :
    why=$(apply "$where" "$old" "$new")
    if [ "$why" != ok ]; then
        echo "mutant $n ($file: $what): not applied: $why"
        skipped=$((skipped + 1))
        continue
    fi
    if ! cmake --build "$tree/build" -j "$jobs" >"$log" 2>&1 </dev/null; then
        verdict="not applied: it does not build"
    elif (cd "$tree/build" && ctest -j "$jobs" ${filter:+-R "$filter"}) >"$log" 2>&1 </dev/null
    then
        verdict=survived
    else
        verdict=killed
    fi
    case $verdict in
    survived) survived=$((survived + 1)) ;;
    killed) killed=$((killed + 1)) ;;
    *) skipped=$((skipped + 1)) ;;
    esac
    echo "mutant $n ($file: $what): $verdict"
    # Back to the unchanged file, with a fresh time so that it is rebuilt.
    cp "$scratch/pristine" "$tree/$file"
    touch "$tree/$file"
done <"$scratch/mutants"
echo "total: $n mutants, $killed killed, $survived survived, $skipped not applied"
[ "$survived" -eq 0 ] && [ "$skipped" -eq 0 ]
