#!/bin/sh
# Checks that a launcher file is reproducible from a fresh checkout: builds
# the launcher program, qvpack and the stand-in setup program twice, from
# two copies of the committed tree in differently named directories, packs
# the stand-in into a launcher file with each build, with SOURCE_DATE_EPOCH
# set to the last commit's time, and compares the two files byte for byte.
#
#   sh scripts/reproducible.sh [JOBS]
set -eu
jobs=${1:-4}
top=$(git rev-parse --show-toplevel)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qvrepro-XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
for n in first second-checkout; do
  src="$scratch/$n/src"
  build="$scratch/$n/build-$n"
  mkdir -p "$src" "$scratch/$n/tree"
  git -C "$top" archive HEAD | bsdtar -x -f - -C "$src"
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target setup qvpack standin_setup_bin >/dev/null
  cp "$build/standin/setup/setup" "$build/standin/setup/setup.bin" "$scratch/$n/tree/"
  "$build/bin/qvpack" create -o "$scratch/$n/set.bin" --setup-dir "$scratch/$n/tree"
done
if cmp "$scratch/first/set.bin" "$scratch/second-checkout/set.bin"; then
  echo "reproducible: the two launcher files are identical"
else
  echo "reproducible: the two launcher files differ" >&2
  exit 1
fi
