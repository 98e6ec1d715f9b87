#!/bin/sh
# Fills ROOTDIR with Debian 11's C library (libc6, glibc 2.31: the loader,
# libc.so.6 and libdl.so.2, where dlopen still lives) and its shell (dash,
# /bin/sh), unpacked with dpkg-deb -x, nothing installed. The launcher's
# tests run the launcher program in a chroot of it to show that it starts on
# a C library older than the build machine's.
#
# The two packages come from Debian's own mirror through apt with a private
# configuration below CACHEDIR (its own sources.list, package lists, state
# and cache), so the machine's own sources, package lists and caches are
# neither used nor changed. The archive's signature is checked against the
# installed Debian archive keyring. The .deb files stay in CACHEDIR, moved
# there only once both are complete: when both are there, no network is
# used at all. Needs no standard input.
#
# Usage: scripts/old-libc-root.sh ROOTDIR CACHEDIR
# Exits 0 when ROOTDIR is filled, 3 when the packages cannot be fetched (no
# network, mirror unreachable or too slow, no apt-get), 1 on any other error.
set -eu
root=${1:?usage: old-libc-root.sh ROOTDIR CACHEDIR}
cache=${2:?usage: old-libc-root.sh ROOTDIR CACHEDIR}
mirror=http://deb.debian.org/debian
suite=bullseye
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

fail() {
    echo "old-libc-root.sh: $2" >&2
    exit "$1"
}

# apt's output, the private apt directory removed, and exit 3.
fetch_failed() {
    cat "$log" >&2
    rm -rf "$apt"
    fail 3 "$1"
}

# The cached package of name $1, "" when there is none.
cached() {
    for f in "$cache/$1"_*_amd64.deb; do
        [ -f "$f" ] && { echo "$f"; return 0; }
    done
    echo ""
}

mkdir -p "$root" "$cache" || fail 1 "cannot make $root or $cache"
cache=$(cd "$cache" && pwd)

if [ -z "$(cached libc6)" ] || [ -z "$(cached dash)" ]; then
    command -v apt-get >/dev/null 2>&1 || fail 3 "apt-get not found"
    [ -f "$keyring" ] || fail 3 "the Debian archive keyring $keyring is missing"
    apt="$cache/apt"
    rm -rf "$apt"
    mkdir -p "$apt/etc/parts" "$apt/lists/partial" "$apt/state" "$apt/cache/archives/partial" \
        "$apt/debs"
    echo "deb [signed-by=$keyring] $mirror $suite main" >"$apt/etc/sources.list"
    : >"$apt/state/status"
    # Everything apt writes goes below $apt. A dead network fails fast, a
    # slow one after at most 25 s per step.
    set -- -q -o "Dir::Etc::SourceList=$apt/etc/sources.list" \
        -o "Dir::Etc::SourceParts=$apt/etc/parts" \
        -o "Dir::State=$apt/state" -o "Dir::State::Lists=$apt/lists" \
        -o "Dir::State::Status=$apt/state/status" -o "Dir::Cache=$apt/cache" \
        -o Acquire::Languages=none -o APT::Architectures=amd64 \
        -o Acquire::Retries=0 -o Acquire::http::Timeout=15 \
        -o APT::Sandbox::User=root
    log="$apt/log"
    timeout 25 apt-get "$@" update >"$log" 2>&1 </dev/null ||
        fetch_failed "cannot read the package lists of $mirror $suite"
    (cd "$apt/debs" && timeout 25 apt-get "$@" download libc6 dash) >>"$log" 2>&1 </dev/null ||
        fetch_failed "cannot download libc6 and dash from $mirror $suite"
    mv "$apt"/debs/*.deb "$cache/" ||
        { rm -rf "$apt"; fail 1 "cannot move the packages into $cache"; }
    # The package lists are large and needed only to fetch again.
    rm -rf "$apt"
fi

libc6=$(cached libc6)
dash=$(cached dash)
[ -n "$libc6" ] && [ -n "$dash" ] || fail 1 "libc6 or dash missing in $cache after the download"
dpkg-deb -x "$libc6" "$root" || fail 1 "cannot unpack $libc6"
dpkg-deb -x "$dash" "$root" || fail 1 "cannot unpack $dash"
# Where the package leaves /bin/sh to its maintainer scripts (which
# dpkg-deb -x does not run), the link is made here.
[ -e "$root/bin/sh" ] || ln -s dash "$root/bin/sh"
for f in lib64/ld-linux-x86-64.so.2 lib/x86_64-linux-gnu/libc.so.6 \
    lib/x86_64-linux-gnu/libdl.so.2 bin/dash; do
    # The loader's link is absolute: it points into ROOTDIR only inside
    # the chroot.
    [ -e "$root/$f" ] || [ -L "$root/$f" ] || fail 1 "$f missing in $root after unpacking"
done
exit 0
