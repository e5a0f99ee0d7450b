#!/usr/bin/env bash
# Benchmark, run by hand: the in-place change of a populated 1 GiB NTFS volume from 512-byte to
# 4 KiB clusters with orvik resize --cluster-size, with an ntfsclone of the same volume beside it
# as a reference for the time (no peer tool changes the cluster size).
#
# Usage: bench/ntfs_larger_clusters_bench.sh [BUILD_DIR]   (default: build; needs root for the
# ntfs-3g mount)
# Every run starts from a fresh copy of the image (not timed). The table gives the best of three
# runs: wall time, CPU time (user + system), peak resident memory and the bytes written (wchar
# from /proc/PID/io, sampled until it exits). The floor of the change is reading and writing
# each used cluster once: the last line gives the bytes in use and the ratio of the bytes
# written to them.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ntfs-larger-clusters-bench.XXXXXX")
image=$work/bench.img
run=$work/run.img
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the image in $work ..."
truncate -s 1G "$image"
mkntfs -q -F -f -T -s 512 -c 512 -L Bench "$image" >/dev/null 2>&1
mkdir -p "$mnt"
ntfs-3g "$image" "$mnt"
python3 - "$mnt" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(27)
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
# Bytes in use: the used clusters of the source (512 bytes each).
used=$(ntfsresize -i -f -P "$image" | python3 -c '
import re, sys
text = sys.stdin.read()
m = re.search(r"Space in use\s*:\s*\d+ MB \((\d+(?:\.\d+)?)%\)", text)
c = re.search(r"Current volume size\s*:\s*(\d+) bytes", text)
print(int(float(m.group(1)) / 100 * int(c.group(1))) if m and c else 0)')

# measure NAME ARGV...: a fresh copy of the image as $run before every run; prints the
# table line and leaves the best run's bytes written in $work/written.
measure() {
  python3 - "$image" "$run" "$work/written" "$@" <<'EOF'
import os, subprocess, sys, time
image, run, out, name, argv = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
best = None
for _ in range(3):
    subprocess.run(["cp", "--sparse=always", image, run], check=True)
    if os.path.exists(run + ".clone"):
        os.remove(run + ".clone")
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
with open(out, "w") as f:
    f.write("%d\n" % best[3])
print("%-40s %8.3f s %8.3f s %9d KiB %9.1f MiB  exit %d" % (name, best[0], best[1], best[2], best[3] / 1048576.0,
      best[4]))
EOF
}

echo "command                                     wall       CPU       peak RSS     written"
measure "orvik resize --cluster-size 4096" "$orvik" resize "$run" --size "$sectors" --cluster-size 4096
written=$(cat "$work/written")
measure "ntfsclone to a file (reference)" ntfsclone -f --overwrite "$run.clone" "$run"
python3 - "$used" "$written" <<'EOF'
import sys
used, written = int(sys.argv[1]), int(sys.argv[2])
print("bytes in use %.1f MiB; orvik wrote %.1f MiB: %.2f x the floor (each used cluster once)"
      % (used / 1048576.0, written / 1048576.0, written / used if used else float("nan")))
EOF
