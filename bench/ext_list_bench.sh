#!/usr/bin/env bash
# Benchmark, run by hand: orvik list (both formats) against debugfs "ls -l" of every directory
# (this debugfs has no recursive ls; one command file lists the root and each directory) and find
# over a read-only loop mount, and orvik hashes (a first run and a run against its own saved state),
# on one ext4 image with 100,000 small files made by mke2fs -d from a generated tree.
#
# Usage: bench/ext_list_bench.sh [BUILD_DIR]   (default: build; needs root for the loop mount)
# Each command runs three times on a warm page cache; the table gives the best wall time, its
# peak resident memory and the bytes it read.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ext-list-bench.XXXXXX")
image=$work/bench.img
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the tree and the image in $work ..."
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(24)
os.mkdir(root)
for d in range(100):
    os.mkdir(os.path.join(root, "d%03d" % d))
for i in range(100000):
    size = rng.choice((0, 100, 700, 3000))
    with open(os.path.join(root, "d%03d" % (i % 100), "f%06d" % i), "wb") as f:
        f.write(rng.randbytes(size))
PY
truncate -s 2G "$image"
mke2fs -q -F -t ext4 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -N 120000 -d "$work/tree" "$image"
rm -rf "$work/tree"
mkdir -p "$mnt"

measure() {
  python3 - "$@" <<'PY'
import os, sys, time
argv = sys.argv[1:]
best = None
for _ in range(3):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1); os.dup2(fd, 2)
        os.execvp(argv[0], argv)
    rchar = 0
    while True:
        try:
            with open("/proc/%d/io" % pid) as f:
                for line in f:
                    if line.startswith("rchar:"):
                        rchar = max(rchar, int(line.split()[1]))
        except OSError:
            pass
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.002)
    wall = time.monotonic() - start
    run = (wall, usage.ru_maxrss, rchar, os.waitstatus_to_exitcode(status))
    if best is None or run[0] < best[0]:
        best = run
print("%-48s %8.3f s %9d KiB %10.1f MiB  exit %d" % (" ".join(os.path.basename(a) for a in argv)[:48],
      best[0], best[1], best[2] / 1048576.0, best[3]))
PY
}

echo "entries: orvik $("$orvik" list "$image" | wc -l)"
echo "command                                          wall        peak RSS       read"
measure "$orvik" list "$image"
measure "$orvik" list "$image" --long
{ echo "ls -l /"; for d in $(seq -f "d%03g" 0 99); do echo "ls -l /$d"; done; } > "$work/ls.cmd"
measure debugfs -f "$work/ls.cmd" "$image"
mount -o ro,loop "$image" "$mnt"
measure find "$mnt" -printf "%s %T@ %m %U %G %p\n"
umount "$mnt"
measure "$orvik" hashes "$image"
"$orvik" hashes "$image" --out "$work/state" >/dev/null
measure "$orvik" hashes "$image" --previous "$work/state"
