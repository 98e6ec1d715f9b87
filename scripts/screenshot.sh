#!/bin/sh
# Takes a PNG of the progress window at 60 percent from a private Xvfb:
# builds test_progress in BUILD-DIR (default build) and runs its screenshot
# case, which opens the window, draws 60 percent, reads the window back with
# XGetImage and writes it as a PNG.
#
#   sh scripts/screenshot.sh [BUILD-DIR] [OUTPUT.png]   (default docs/progress.png)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
out=${2:-$root/docs/progress.png}
case $out in /*) ;; *) out=$(pwd)/$out ;; esac

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" --target test_progress -j "$(nproc)" >/dev/null
mkdir -p "$(dirname "$out")"
QV_SCREENSHOT=$out "$build/bin/test_progress" --gtest_filter='Screenshot.*' --gtest_brief=1
echo "wrote $out"
