#!/bin/sh
# The demo run: builds a launcher file with qvpack around the stand-in setup
# program and starts it, as a user would. Members:
#   f0_001  setup archive: the start script "setup" and "setup.bin"
#   f0_002  setup archive: the runtime library libkiv.so.3.0.1 (library pass)
#   f0_003  setup archive: a few real text files (main pass, with progress)
#   f_0001, f_0002  product archives, left in the launcher file
#   setup.ins  the installation script
# With DISPLAY set the progress window shows; otherwise "-r:demo" switches
# it off and a line of dots shows the progress. Then it prints what the
# setup program received, and runs the same launcher split into volumes.
#
# Usage: scripts/demo.sh BUILD_DIR   (the build directory holding bin/)
set -eu
BUILD=${1:?usage: demo.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
BIN=$BUILD/bin
STANDIN=$BUILD/standin
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvdemo-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

mkdir "$WORK/members" "$WORK/dist" "$WORK/split" "$WORK/tmp"
M=$WORK/members

# The ZIP archives, written with Python's zipfile (deflated).
python3 - "$M" "$STANDIN" <<'EOF'
import os, sys, zipfile
out, standin = sys.argv[1], sys.argv[2]

def archive(name, files):
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, path in files:
            info = zipfile.ZipInfo.from_file(path, arcname)
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(path, "rb") as f:
                z.writestr(info, f.read())

def texts(name, words):
    with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
        for arcname, text in words:
            z.writestr(arcname, text)

archive("f0_001", [("setup", standin + "/setup/setup"),
                   ("setup.bin", standin + "/setup/setup.bin")])
archive("f0_002", [("libkiv.so.3.0.1", standin + "/libkiv.so.3.0.1")])
lic = "/usr/share/common-licenses"
names = [n for n in ("GPL-3", "LGPL-2.1", "Apache-2.0", "MPL-2.0", "Artistic")
         if os.path.exists(os.path.join(lic, n))]
archive("f0_003", [(n + ".txt", os.path.join(lic, n)) for n in names] or
        [("setup.bin.copy", standin + "/setup/setup.bin")])
texts("f_0001", [("program/readme.txt", "Quillon 6.0 demo product\n" * 40),
                 ("program/version.txt", "6.0\n")])
texts("f_0002", [("share/template.txt", "a template\n" * 200)])
EOF
printf 'demo installation script\n' >"$M/setup.ins"

echo "== qvpack create"
"$BIN/qvpack" create -o "$WORK/dist/quillon-setup" \
    "$M/f0_001" "$M/f0_002" "$M/f0_003" "$M/f_0001" "$M/f_0002" "$M/setup.ins"
echo "== qvpack list"
"$BIN/qvpack" list "$WORK/dist/quillon-setup"

if [ -n "${DISPLAY:-}" ]; then
    MODE=
    echo "== running the launcher file (progress window on $DISPLAY)"
else
    MODE=-r:demo
    echo "== running the launcher file (no DISPLAY: -r:demo, dots for progress)"
fi
STATUS=0
TMP=$WORK/tmp SETUP_REPORT=$WORK/report SETUP_EXIT=0 \
    "$WORK/dist/quillon-setup" $MODE -demo-option "two words" || STATUS=$?
echo "== the launcher exited with status $STATUS"
echo "== what the setup program received (the stand-in's report)"
sed 's/^/   /' "$WORK/report"
echo "== staging directory left in TMP: $(ls "$WORK/tmp" | wc -l) entries"

# The same launcher split into volumes of its program's size plus a little
# (the directory must lie in volume 0).
VOLUME=$(( $(wc -c <"$BIN/setup") + 8192 ))
echo "== qvpack create: volumes of $VOLUME bytes"
"$BIN/qvpack" create -o "$WORK/split/quillon-000.bin" --volume-size "$VOLUME" \
    "$M/f0_001" "$M/f0_002" "$M/f0_003" "$M/f_0001" "$M/f_0002" "$M/setup.ins"
ls "$WORK/split"
STATUS=0
TMP=$WORK/tmp SETUP_REPORT=$WORK/report-split SETUP_EXIT=3 \
    "$WORK/split/quillon-000.bin" -r:demo || STATUS=$?
echo "== from volumes: exit status $STATUS (the setup program's 3);" \
     "$(grep -c '^product ' "$WORK/report-split") product members seen"

# Patch mode. The stand-in setup program installs a product ("-install",
# "-product") and records it in the version file $HOME/.qversionrc; then a
# patch set for that product, whose patch.inf lists files of the
# installation, finds it through the version file and the launcher copies
# those files into the staging directory before its setup program runs.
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
PM=$P/members
"$BIN/qvpack" create -o "$P/quillon-setup" "$PM/f0_kiv.zip" "$PM/f0_setup.zip" "$PM/f_quillon.zip"
"$BIN/qvpack" create -o "$P/quillon-patch" "$PM/f0_kiv.zip" "$PM/f0_patch.zip" "$PM/patch.inf"

echo "== patch mode: installing the product with the stand-in setup program"
HOME=$P/home TMP=$P/tmp "$P/quillon-setup" $MODE -install "$P/opt/quillon 6" -product "Quillon 6.0"
echo "== the version file \$HOME/.qversionrc"
sed 's/^/   /' "$P/home/.qversionrc"
echo "== the patch set's patch.inf"
tr -d '\r' <"$PM/patch.inf" | sed 's/^/   /'
echo "== running the patch set"
HOME=$P/home TMP=$P/tmp SETUP_REPORT=$P/report "$P/quillon-patch" $MODE
echo "== what its setup program found (libfilter.so is the patch set's own)"
grep -E '^(env KIV_FONTPATH_PRIVATE|file zimrc ZIM_SERVICES|entry (libcore|libfilter|bar))' "$P/report" |
    sed 's/^/   /'

echo "== demo done"
