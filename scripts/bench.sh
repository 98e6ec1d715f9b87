#!/bin/sh
# Runs every benchmark program of the Release build in BUILD_DIR.
set -eu
build=$1
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
