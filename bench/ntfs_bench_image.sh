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

source "$here/measure.sh"
