#!/usr/bin/env bash
# Benchmark, run by hand: NTFS shrink to 60 % and grow x2 with orvik resize against ntfsresize,
# and orvik copy to another loop device against ntfsclone, on one populated 1 GiB NTFS image.
#
# Usage: bench/ntfs_resize_bench.sh [BUILD_DIR]   (default: build; needs root for the ntfs-3g
# mount and the loop devices)
# Every run starts from a fresh copy of the image (not timed). The table gives the best of three
# runs: wall time, CPU time (user + system), peak resident memory and the bytes written (wchar
# from /proc/PID/io, sampled until it exits).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ntfs-resize-bench.XXXXXX")
image=$work/bench.img
run=$work/run.img
mnt=$work/mnt
loops=()
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the image in $work ..."
truncate -s 1G "$image"
mkntfs -q -F -f -T -s 512 -c 4096 -L Bench "$image" >/dev/null 2>&1
mkdir -p "$mnt"
ntfs-3g "$image" "$mnt"
python3 - "$mnt" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(26)
for d in range(50):
    os.mkdir(os.path.join(root, "d%02d" % d))
# 20,000 small and medium files, then 24 large files grown in turns (fragmented).
for i in range(20000):
    size = rng.choice((0, 100, 700, 3000, 9000, 40000))
    with open(os.path.join(root, "d%02d" % (i % 50), "f%05d" % i), "wb") as f:
        f.write(os.urandom(size))
big = [open(os.path.join(root, "big%02d" % k), "wb") for k in range(24)]
chunk = os.urandom(1 << 20)
for r in range(14):
    for f in big:
        f.write(chunk)
        f.flush()
for f in big:
    f.close()
EOF
umount "$mnt"
sectors=$(( $(stat -c %s "$image") / 512 ))
shrunk=$(( sectors * 6 / 10 ))

# measure NAME ARGV...: a fresh copy of the image as $run before every run.
measure() {
  python3 - "$image" "$run" "$@" <<'EOF'
import os, shutil, subprocess, sys, time
image, run, name, argv = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
best = None
for _ in range(3):
    subprocess.run(["cp", "--sparse=always", image, run], check=True)
    os.sync()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_RDWR)
        os.dup2(fd, 0); os.dup2(fd, 1); os.dup2(fd, 2)
        os.execvp(argv[0], argv)
    wchar = 0
    while True:
        try:
            with open("/proc/%d/io" % pid) as f:
                for line in f:
                    if line.startswith("wchar:"):
                        wchar = max(wchar, int(line.split()[1]))
        except OSError:
            pass
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.002)
    wall = time.monotonic() - start
    r = (wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, wchar, os.waitstatus_to_exitcode(status))
    if best is None or r[0] < best[0]:
        best = r
print("%-34s %8.3f s %8.3f s %9d KiB %9.1f MiB  exit %d" % (name, best[0], best[1], best[2], best[3] / 1048576.0,
      best[4]))
EOF
}

echo "command                               wall       CPU       peak RSS     written"
measure "orvik resize to 60 %" "$orvik" resize "$run" --size "$shrunk"
measure "ntfsresize -f -s to 60 %" ntfsresize -f -f -s "$(( shrunk * 512 ))" "$run"
truncate -s 2G "$image"
measure "orvik resize x2" "$orvik" resize "$run" --size "$(( sectors * 2 ))"
measure "ntfsresize -f -s x2" ntfsresize -f -f -s "$(( sectors * 2 * 512 ))" "$run"
truncate -s 1G "$image"

# The copy: between two loop devices (the target over a sparse 1 GiB file).
target=$work/target.img
truncate -s 1G "$target"
src_loop=$(losetup -f --show "$image"); loops+=("$src_loop")
dst_loop=$(losetup -f --show "$target"); loops+=("$dst_loop")
measure "orvik copy loop to loop" "$orvik" copy "$src_loop" "$dst_loop"
measure "ntfsclone loop to loop" ntfsclone -f --overwrite "$dst_loop" "$src_loop"
