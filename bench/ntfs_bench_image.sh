# Shared part of the NTFS benchmarks, sourced by them: checks the build, makes the 4 GiB NTFS
# image with 100,000 files through an ntfs-3g mount in a scratch folder removed at exit, and
# defines measure ARGV... (best wall time of three runs, its peak RSS and the bytes it read).
# Expects $1 (the build folder, default build) and $bench_name (the scratch folder prefix).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/${bench_name}.XXXXXX")
image=$work/bench.img
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the image in $work ..."
truncate -s 4G "$image"
mkntfs -q -F -f -T -s 512 -c 4096 -L Bench "$image" >/dev/null 2>&1
mkdir -p "$mnt"
ntfs-3g "$image" "$mnt"
python3 - "$mnt" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(24)
for d in range(100):
    os.mkdir(os.path.join(root, "d%03d" % d))
for i in range(100000):
    size = rng.choice((0, 100, 700, 3000, 9000, 40000))
    with open(os.path.join(root, "d%03d" % (i % 100), "f%06d" % i), "wb") as f:
        f.write(os.urandom(size))
EOF
umount "$mnt"

measure() {
  python3 - "$@" <<'EOF'
import os, sys, time, resource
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
EOF
}
