#!/bin/sh
# The demo run: builds a sample launcher file with qvpack from archdemo (a
# small program that links the archive reader) and a few sample members,
# lists it with "qvpack list", and starts it: archdemo prints its own
# archive directory, found through the marker in its own file. Then the
# same as three volumes.
#
# Usage: scripts/demo.sh BUILD_DIR   (the build directory holding bin/)
set -eu
BUILD=${1:?usage: demo.sh BUILD_DIR}
BIN=$(cd "$BUILD/bin" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvdemo-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

mkdir "$WORK/members" "$WORK/one" "$WORK/split"
printf '[patch]\nfile=program/soffice.bin\n' >"$WORK/members/patch.inf"
printf 'install script\n' >"$WORK/members/setup.ins"
head -c 100000 /dev/urandom >"$WORK/members/f0_001"
head -c 150000 /dev/urandom >"$WORK/members/f_0001"

echo "== qvpack create: one launcher file"
"$BIN/qvpack" create -o "$WORK/one/demo.bin" --launcher "$BIN/archdemo" \
    "$WORK/members/patch.inf" "$WORK/members/f0_001" "$WORK/members/f_0001" \
    "$WORK/members/setup.ins"
echo "== qvpack list"
"$BIN/qvpack" list "$WORK/one/demo.bin"
echo "== running the launcher file"
"$WORK/one/demo.bin"

# Volumes of the program's size plus a little: the directory must lie in
# volume 0.
VOLUME=$(( $(wc -c <"$BIN/archdemo") + 4096 ))
echo "== qvpack create: volumes of $VOLUME bytes"
"$BIN/qvpack" create -o "$WORK/split/demo-000.bin" --launcher "$BIN/archdemo" \
    --volume-size "$VOLUME" \
    "$WORK/members/patch.inf" "$WORK/members/f0_001" "$WORK/members/f_0001" \
    "$WORK/members/setup.ins"
ls -l "$WORK/split"
"$BIN/qvpack" list "$WORK/split/demo-000.bin"
"$WORK/split/demo-000.bin"
echo "== demo done"
