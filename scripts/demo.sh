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

# Patch mode. The stand-in setup program installs a product ("-install",
# "-product") and records it in the version file $HOME/.qversionrc; then a
# patch set for that product, whose patch.inf lists files of the
# installation, finds it through the version file and the launcher copies
# those files into the staging directory before its setup program runs.
STANDIN=$(cd "$BUILD/standin" && pwd)
P=$WORK/patch
mkdir -p "$P/home" "$P/tmp" "$P/members" "$P/product/program/resource"
printf 'Installation\nVersion=6.0\nEnd\n' >"$P/product/instdb.ins"
printf 'core library\n' >"$P/product/program/libcore.so"
printf 'filters\n' >"$P/product/program/libfilter.so"
printf 'resource 01\n' >"$P/product/program/resource/bar01.res"
printf 'resource 02\n' >"$P/product/program/resource/bar02.res"
printf 'resource xx\n' >"$P/product/program/resource/other.res"
printf 'patched filters\n' >"$P/members/libfilter.so"
printf 'Quillon 6.0;Quillmark 6.0\r\nlib*.so\r\nresource/bar??.res\r\n' >"$P/members/patch.inf"
# The setup archives and product archives (ZIP files).
python3 - "$P" "$STANDIN" <<'PY'
import os, sys, zipfile
p, standin = sys.argv[1], sys.argv[2]
def make(name, files):
    with zipfile.ZipFile(os.path.join(p, "members", name), "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, path in files:
            z.write(path, arcname)
setup = [("setup", os.path.join(standin, "setup", "setup")),
         ("setup.bin", os.path.join(standin, "setup", "setup.bin"))]
make("f0_kiv.zip", [("libkiv.so.3.0.1", os.path.join(standin, "libkiv.so.3.0.1"))])
make("f0_setup.zip", setup)
make("f0_patch.zip", setup + [("libfilter.so", os.path.join(p, "members", "libfilter.so"))])
product = os.path.join(p, "product")
files = []
for root, dirs, names in os.walk(product):
    for n in names:
        files.append((os.path.relpath(os.path.join(root, n), product), os.path.join(root, n)))
make("f_quillon.zip", sorted(files))
PY
M=$P/members
"$BIN/qvpack" create -o "$P/quillon-setup" "$M/f0_kiv.zip" "$M/f0_setup.zip" "$M/f_quillon.zip"
"$BIN/qvpack" create -o "$P/quillon-patch" "$M/f0_kiv.zip" "$M/f0_patch.zip" "$M/patch.inf"

echo "== patch mode: installing the product with the stand-in setup program"
HOME=$P/home TMP=$P/tmp "$P/quillon-setup" -r:demo -install "$P/opt/quillon 6" -product "Quillon 6.0"
echo "== the version file \$HOME/.qversionrc"
cat "$P/home/.qversionrc"
echo "== the patch set's patch.inf"
tr -d '\r' <"$M/patch.inf"
echo "== running the patch set"
HOME=$P/home TMP=$P/tmp SETUP_REPORT=$P/report "$P/quillon-patch" -r:demo
echo "== what its setup program found (libfilter.so is the patch set's own)"
grep -E '^(env KIV_FONTPATH_PRIVATE|file zimrc ZIM_SERVICES|entry (libcore|libfilter|bar))' "$P/report"

echo "== demo done"
