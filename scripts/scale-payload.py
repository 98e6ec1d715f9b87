#!/usr/bin/env python3
"""Writes the generated payloads of the scaling benchmark (bench/scale.sh).

    scale-payload.py big DIR GIB      four files of GIB/2, GIB/4, GIB/8 and GIB/8 GiB
    scale-payload.py small DIR COUNT  COUNT files of 100 to 8192 bytes in a tree

Both are made of one pool of 1024 blocks of 64 KiB (64 MiB): the first
whole 64 KiB blocks (at most 16, 1 MiB) of each regular file of at least
64 KiB from /usr/lib/x86_64-linux-gnu and /usr/share whose name does not
end in a suffix of compressed data (COMPRESSED below: .gz, .png, fonts,
...), each tree walked in sorted order and the two taken in turn, until
the pool is full. A big file is a run of pool blocks, each pass over the
pool in an order shuffled by a seeded generator (a new order every 1024
blocks); a small file is a slice of the pool at a seeded offset, 1,000
files to a directory gNN/dNN/. Deflate (zlib level 6) makes the pool about
3:1 on a Debian 12 system; its window (32 KiB) is smaller than a block, so
the repeats of the pool give it nothing more. The same machine always
gives the same bytes.
"""
import os
import random
import sys

BLOCK = 64 * 1024
POOL_BLOCKS = 1024
PER_FILE = 16
ROOTS = ["/usr/lib/x86_64-linux-gnu", "/usr/share"]
SEED = 24
# Files of these kinds are compressed already and would make the pool
# nearly incompressible.
COMPRESSED = (".gz", ".xz", ".bz2", ".zst", ".lzma", ".zip", ".jar", ".png", ".jpg", ".jpeg",
              ".gif", ".svgz", ".ogg", ".mp3", ".woff", ".woff2", ".ttf", ".otf", ".ttc",
              ".pcf", ".pf2", ".pyc")


def candidates(root):
    for d, subdirs, names in os.walk(root):
        subdirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            if n.endswith(COMPRESSED) or os.path.islink(p) or not os.path.isfile(p):
                continue
            if os.path.getsize(p) >= BLOCK and os.access(p, os.R_OK):
                yield p


def pool():
    walks = [candidates(r) for r in ROOTS]
    blocks = []
    while walks and len(blocks) < POOL_BLOCKS:
        for w in list(walks):
            p = next(w, None)
            if p is None:
                walks.remove(w)
                continue
            try:
                with open(p, "rb") as f:
                    data = f.read(PER_FILE * BLOCK)
            except OSError:
                continue
            for o in range(0, len(data) - BLOCK + 1, BLOCK):
                if len(blocks) < POOL_BLOCKS:
                    blocks.append(data[o:o + BLOCK])
    if len(blocks) < POOL_BLOCKS:
        sys.exit("scale-payload: only %d blocks of 64 KiB found" % len(blocks))
    return blocks


def write_big(path, nblocks, blocks, rng):
    order = []
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        left = nblocks
        while left > 0:
            if not order:
                order = list(range(POOL_BLOCKS))
                rng.shuffle(order)
            n = min(left, 64, len(order))
            chunk = b"".join(blocks[i] for i in order[:n])
            del order[:n]
            view = memoryview(chunk)
            while view:
                view = view[os.write(fd, view):]
            left -= n
    finally:
        os.close(fd)


def big(top, gib):
    blocks = pool()
    rng = random.Random(SEED)
    total = int(gib * (1 << 30)) // BLOCK // 8 * 8
    if total == 0:
        sys.exit("scale-payload: %s GiB is less than 512 KiB" % gib)
    os.makedirs(top, exist_ok=True)
    for k, share in enumerate([total // 2, total // 4, total // 8, total // 8]):
        write_big(os.path.join(top, "big%d.bin" % (k + 1)), share, blocks, rng)


def small(top, count):
    data = b"".join(pool())
    rng = random.Random(SEED)
    for i in range(count):
        leaf = i // 1000
        d = os.path.join(top, "g%02d" % (leaf // 10), "d%02d" % (leaf % 10))
        if i % 1000 == 0:
            os.makedirs(d, exist_ok=True)
        size = rng.randint(100, 8192)
        at = rng.randrange(len(data) - size)
        with open(os.path.join(d, "f%06d.dat" % i), "wb") as f:
            f.write(data[at:at + size])


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("big", "small"):
        sys.exit(__doc__)
    if sys.argv[1] == "big":
        big(sys.argv[2], float(sys.argv[3]))
    else:
        small(sys.argv[2], int(sys.argv[3]))


main()
