# Builds the flat payload of bench_launcher into DIR (argv[1]): regular
# files of 1 KiB to 8 MiB from /usr/lib/x86_64-linux-gnu and /usr/share,
# each tree walked in sorted order and the two taken in turn, under flat
# unique names, until 150 MB; they go into ten deflated ZIP archives
# f0_001..f0_010 (zipfile's default level) of about 15 MB of files each, and
# are copied into DIR/files for the makeself peer.
import os, shutil, sys, zipfile
data = sys.argv[1]
files = os.path.join(data, "files")
os.makedirs(files, exist_ok=True)
target = 150 * 1000 * 1000
per_archive = target // 10
roots = ["/usr/lib/x86_64-linux-gnu", "/usr/share"]
lists = []
for root in roots:
    picked = []
    for d, subdirs, names in os.walk(root):
        subdirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            size = os.path.getsize(p)
            if 1024 <= size <= 8 * 1024 * 1024 and os.access(p, os.R_OK):
                picked.append(p)
    lists.append(picked)
order = []
for i in range(max(len(l) for l in lists)):
    for l in lists:
        if i < len(l):
            order.append(l[i])
total, in_zip, index, count, zf = 0, 0, 0, 0, None
for i, p in enumerate(order):
    if zf is None:
        index += 1
        zf = zipfile.ZipFile(os.path.join(data, "f0_%03d" % index), "w", zipfile.ZIP_DEFLATED)
        in_zip = 0
    name = "%05d_%s" % (i, os.path.basename(p))
    try:
        size = os.path.getsize(p)
        zf.write(p, name)
        shutil.copyfile(p, os.path.join(files, name))
    except OSError:
        continue
    total += size
    in_zip += size
    count += 1
    if in_zip >= per_archive or total >= target:
        zf.close()
        zf = None
        if total >= target or index == 10:
            break
if zf is not None:
    zf.close()
deflated = sum(os.path.getsize(os.path.join(data, "f0_%03d" % k)) for k in range(1, index + 1))
print("payload: %d files, %.1f MB, in %d setup archives of %.1f MB deflated" %
      (count, total / 1e6, index, deflated / 1e6))
with open(os.path.join(data, "payload.txt"), "w") as f:
    f.write("%d %d %d\n" % (count, total, deflated))
