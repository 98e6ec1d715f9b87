# Builds the deep-tree payload of bench_launcher into DIR (argv[1]): real
# files of this machine below /usr in their own directory tree, about
# 150 MiB in about 2,000 files and 1,200 directories.
#
# Three sources, each walked in sorted order (directories and names), give
# regular files of 1 KiB to 8 MiB (no links): /usr/share, at most two files
# of each directory; /usr/lib/x86_64-linux-gnu, at most one of each
# directory; /usr/bin, every file. They are taken in turn, five from share,
# two from lib and two from bin each turn, until 150 MiB; bin/[ is always
# among them (a program name that is also a pattern character). Each file
# keeps its path below /usr (share/doc/bash/README, bin/[). The chosen files
# are sorted by path and split in that order into ten setup archives
# f0_001..f0_010 of about a tenth of the bytes each, deflated by zipfile at
# its default level, files only (the directories come from the paths); the
# files are also copied into DIR/files with their times and modes, for the
# makeself peer. The same machine gives the same payload.
import os, shutil, sys, zipfile

data = sys.argv[1]
files = os.path.join(data, "files")
shutil.rmtree(files, ignore_errors=True)
os.makedirs(files)
target = 150 * 1024 * 1024
archives = 10
# (directory below /usr, files taken from each directory or None for all,
# files taken per turn)
sources = [("share", 2, 5), ("lib/x86_64-linux-gnu", 1, 2), ("bin", None, 2)]


def candidates(rel, per_dir):
    picked = []
    for d, subdirs, names in os.walk(os.path.join("/usr", rel)):
        subdirs.sort()
        taken = 0
        for n in sorted(names):
            if per_dir is not None and taken >= per_dir:
                break
            p = os.path.join(d, n)
            if os.path.islink(p) or not os.path.isfile(p) or not os.access(p, os.R_OK):
                continue
            size = os.path.getsize(p)
            if 1024 <= size <= 8 * 1024 * 1024:
                picked.append((os.path.relpath(p, "/usr"), size))
                taken += 1
    return picked


lists = [candidates(rel, per_dir) for rel, per_dir, _ in sources]
at = [0] * len(sources)
chosen, total = [], 0
while total < target and any(at[i] < len(lists[i]) for i in range(len(sources))):
    for i, (_, _, turn) in enumerate(sources):
        for _ in range(turn):
            if total >= target or at[i] >= len(lists[i]):
                break
            chosen.append(lists[i][at[i]])
            total += lists[i][at[i]][1]
            at[i] += 1
if os.path.isfile("/usr/bin/[") and not any(rel == "bin/[" for rel, _ in chosen):
    chosen.append(("bin/[", os.path.getsize("/usr/bin/[")))
chosen.sort()

# Copy first (a file that cannot be read is left out), then split.
kept = []
for rel, size in chosen:
    dest = os.path.join(files, rel)
    try:
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy2(os.path.join("/usr", rel), dest)
    except OSError:
        continue
    kept.append((rel, os.path.getsize(dest)))
total = sum(size for _, size in kept)
per_archive = total // archives
index, in_zip, zf = 0, 0, None
for rel, size in kept:
    if zf is None:
        index += 1
        zf = zipfile.ZipFile(os.path.join(data, "f0_%03d" % index), "w", zipfile.ZIP_DEFLATED)
        in_zip = 0
    zf.write(os.path.join(files, rel), rel)
    in_zip += size
    if in_zip >= per_archive and index < archives:
        zf.close()
        zf = None
if zf is not None:
    zf.close()
dirs = set()
for rel, _ in kept:
    d = os.path.dirname(rel)
    while d:
        dirs.add(d)
        d = os.path.dirname(d)
deflated = sum(os.path.getsize(os.path.join(data, "f0_%03d" % k)) for k in range(1, index + 1))
bracket = any(rel == "bin/[" for rel, _ in kept)
print("payload (deep tree): %d files, %.1f MiB, %d directories%s, in %d setup archives of "
      "%.1f MB deflated" % (len(kept), total / 1048576.0, len(dirs),
                            ", bin/[ among them" if bracket else "", index, deflated / 1e6))
with open(os.path.join(data, "payload.txt"), "w") as f:
    f.write("%d %d %d %d\n" % (len(kept), total, deflated, len(dirs)))
