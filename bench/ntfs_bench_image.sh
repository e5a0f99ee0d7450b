# Shared part of the NTFS benchmarks, sourced by them: checks the build, makes a scratch folder
# (removed at exit, with any mount in it and any loop device added to $loops detached), sources
# measure.sh (measure and measure_fresh) and makes the populated image $image.
#
# Expects $1 (the build folder, default build) and $bench_name (the scratch folder prefix). The
# image is set by these, read when sourced:
#   ntfs_bench_size     the image's size (truncate's units), default 4G
#   ntfs_bench_cluster  the cluster size in bytes, default 4096 (512-byte sectors)
#   ntfs_bench_tree     what the image holds, default many:
#                         many    100 folders, 100,000 files of 0 to 40,000 bytes
#                         resize  50 folders, 20,000 files of 0 to 40,000 bytes, then 24 files of
#                                 14 MiB grown 1 MiB at a time in turns (fragmented)
#   ntfs_bench_image    0 to make no image when sourced (the script calls ntfs_bench_make)
#   NTFS_BENCH_IMAGE    (environment) a path to keep the image at: made there when missing and
#                       used as it is when present, so benchmarks that only read the image (the
#                       check and the list benchmarks) can share one; never removed at exit
# ntfs_bench_make PATH SIZE CLUSTER TREE makes another image the same way. Sizes and contents
# come from a fixed seed per tree, so two images of one tree hold the same files.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/${bench_name}.XXXXXX")
image=$work/bench.img
mnt=$work/mnt
mkdir -p "$mnt"
loops=()
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  local l
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

ntfs_bench_make() {
  local path=$1 size=$2 cluster=$3 tree=$4
  echo "making $path ($size, $cluster-byte clusters, tree $tree) ..."
  rm -f "$path"
  truncate -s "$size" "$path"
  mkntfs -q -F -f -T -s 512 -c "$cluster" -L Bench "$path" >/dev/null 2>&1
  mkdir -p "$mnt"
  ntfs-3g "$path" "$mnt"
  python3 - "$mnt" "$tree" <<'EOF'
import os, random, sys
root, tree = sys.argv[1], sys.argv[2]
sizes = (0, 100, 700, 3000, 9000, 40000)
data = random.Random(2026)  # the contents; rng below picks the sizes
if tree == "many":
    rng = random.Random(24)
    for d in range(100):
        os.mkdir(os.path.join(root, "d%03d" % d))
    for i in range(100000):
        with open(os.path.join(root, "d%03d" % (i % 100), "f%06d" % i), "wb") as f:
            f.write(data.randbytes(rng.choice(sizes)))
elif tree == "resize":
    rng = random.Random(26)
    for d in range(50):
        os.mkdir(os.path.join(root, "d%02d" % d))
    for i in range(20000):
        with open(os.path.join(root, "d%02d" % (i % 50), "f%05d" % i), "wb") as f:
            f.write(data.randbytes(rng.choice(sizes)))
    big = [open(os.path.join(root, "big%02d" % k), "wb") for k in range(24)]
    for r in range(14):
        for f in big:
            f.write(data.randbytes(1 << 20))
            f.flush()
    for f in big:
        f.close()
else:
    sys.exit("unknown tree " + tree)
EOF
  umount "$mnt"
}

source "$here/measure.sh"

if [[ ${ntfs_bench_image:-1} != 0 ]]; then
  if [[ -n ${NTFS_BENCH_IMAGE:-} ]]; then
    [[ -f $NTFS_BENCH_IMAGE ]] ||
      ntfs_bench_make "$NTFS_BENCH_IMAGE" "${ntfs_bench_size:-4G}" "${ntfs_bench_cluster:-4096}" "${ntfs_bench_tree:-many}"
    image=$NTFS_BENCH_IMAGE
  else
    ntfs_bench_make "$image" "${ntfs_bench_size:-4G}" "${ntfs_bench_cluster:-4096}" "${ntfs_bench_tree:-many}"
  fi
fi
