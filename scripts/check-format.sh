#!/bin/sh
# Checks (or with --fix, applies) the layout of .clang-format on every C++
# source and header of the tree. Only the fuzz corpora and findings and the
# build directories are left out. Exits 1 and names each file that the
# formatter would change; `make format` rewrites them.
#
# Usage: scripts/check-format.sh [--fix]   (CLANG_FORMAT: the formatter)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cf=${CLANG_FORMAT:-clang-format-19}
fix=0
[ "${1:-}" = --fix ] && fix=1
cd "$top"
files=$(find . \( -path ./.git -o -path './build' -o -path './build-*' \
                  -o -path ./fuzz/corpus -o -path ./fuzz/corpus-work \
                  -o -path ./fuzz/findings \) -prune -o \
             -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)
if [ $fix -eq 1 ]; then
    printf '%s\n' $files | xargs "$cf" -i --style=file
    exit 0
fi
bad=0
lines=0
for f in $files; do
    n=$("$cf" --style=file "$f" | diff -U0 "$f" - | grep -c '^[-+][^-+]' || true)
    if [ "$n" -ne 0 ]; then
        echo "not formatted: ${f#./} ($n lines differ)"
        bad=$((bad + 1))
        lines=$((lines + n))
    fi
done
if [ $bad -ne 0 ]; then
    echo "format: $bad files, $lines lines differ from .clang-format; run: make format"
    exit 1
fi
echo "format: every file matches .clang-format"
