#!/usr/bin/env bash
# Benchmark, run by hand: orvik resize and copy of an Ext volume against resize2fs (and against
# partclone.ext4 followed by resize2fs for the copy, when partclone is installed), side by side
# in one run on copies of the same populated 1 GiB ext4 image (4 KiB blocks).
#
# Usage: bench/ext_resize_bench.sh [BUILD_DIR...]   (default: build)
# Several build folders (say an old and a new build) give each orvik row once per build, named
# after its folder, side by side in one run on the same fixture.
# Rows: shrink to 60 %, grow to 2x in place, copy to a second image of 1.5x; then grow x2 and
# shrink to 60 % of a second 1 GiB image holding 100,000 small files (made by mke2fs -d), where the
# inode tables dominate what a resize can write (resize2fs keeps the inodes per group, so its
# shrink of that volume ends with exit 1: 60 % holds 5 groups of 15,008 inodes for 100,000 files;
# orvik's lays out more inodes per group). Each runs three times
# on a fresh copy (bench/measure.sh, measure_fresh) and gives the best wall time, its CPU time
# (user + system), peak memory, the bytes written (the kernel's block-output count of the run)
# and the worst e2fsck -fn status of the results.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
builds=("$@")
((${#builds[@]})) || builds=("$top/build")
for build in "${builds[@]}"; do
  [[ -x $build/orvik ]] || { echo "build $build/orvik first" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/ext-resize-bench.XXXXXX")
mnt=$work/mnt
trap 'umount "$mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
source=$work/source.img
gib=$((1 << 30))

# The fixture: 1 GiB ext4, about 45 % full with files of fixed sizes and contents.
truncate -s $gib "$source"
mke2fs -q -F -t ext4 -b 4096 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -E lazy_itable_init=0 \
  -U 2b6b4b9e-6f0c-4c7e-9d1a-0a1b2c3d4e5f "$source"
mkdir -p "$mnt"
mount -o loop "$source" "$mnt"
python3 - "$mnt" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20)
for d in range(40):
    os.makedirs(f"{root}/d{d}")
    for f in range(100):
        with open(f"{root}/d{d}/f{f}", "wb") as out:
            out.write(rng.randbytes(rng.randrange(0, 64 << 10)))
for b in range(8):
    with open(f"{root}/big{b}", "wb") as out:
        for _ in range(40):
            out.write(rng.randbytes(1 << 20))
PY
umount "$mnt"

source "$here/measure.sh"

sectors=$((gib / 512))
small=$((sectors * 6 / 10))
fresh() { echo "cp --sparse=always '$source' '$1'${2:+ && truncate -s $2 '$1'}"; }
fsck() { echo "e2fsck -fn '$1'"; }
echo "run                                    wall        CPU      peak RSS     written"
# The orvik rows of one build; NAME tags them when several builds are measured.
orvik_rows() {
  local orvik=$1/orvik tag=""
  ((${#builds[@]} > 1)) && tag=" ($(basename "$1"))"
  measure_fresh "orvik resize to 60 %$tag" "$(fresh "$work/a.img")" "$(fsck "$work/a.img")" \
    sh -c '"$0" resize "$1" --size "$2" && sync' "$orvik" "$work/a.img" $small
  measure_fresh "orvik grow x2$tag" "$(fresh "$work/c.img" $((2 * gib)))" "$(fsck "$work/c.img")" \
    sh -c '"$0" resize "$1" --size "$2" && sync' "$orvik" "$work/c.img" $((2 * sectors))
  measure_fresh "orvik copy to 1.5x$tag" "rm -f '$work/e.img' && truncate -s $((gib * 3 / 2)) '$work/e.img'" \
    "$(fsck "$work/e.img")" sh -c '"$0" copy "$1" "$2" && sync' "$orvik" "$source" "$work/e.img"
}
for build in "${builds[@]}"; do orvik_rows "$build"; done
measure_fresh "resize2fs to 60 %" "$(fresh "$work/b.img")" "$(fsck "$work/b.img")" \
  sh -c 'resize2fs -f "$0" "$1"s && truncate -s "$2" "$0" && sync' "$work/b.img" $small $((small * 512))
measure_fresh "resize2fs grow x2" "$(fresh "$work/d.img" $((2 * gib)))" "$(fsck "$work/d.img")" \
  sh -c 'resize2fs -f "$0" && sync' "$work/d.img"
# The second fixture: 100,000 files of 1-200 bytes in 100 folders.
many=$work/many.img
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(49)
for d in range(100):
    os.makedirs(f"{root}/d{d}")
    for f in range(1000):
        with open(f"{root}/d{d}/{f}", "wb") as out:
            out.write(rng.randbytes(rng.randrange(1, 200)))
PY
truncate -s $gib "$many"
mke2fs -q -F -t ext4 -b 4096 -N 120000 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -E lazy_itable_init=0 \
  -U 2b6b4b9e-6f0c-4c7e-9d1a-0a1b2c3d4e60 -d "$work/tree" "$many"
rm -rf "$work/tree"
many_fresh() { echo "cp --sparse=always '$many' '$1'${2:+ && truncate -s $2 '$1'}"; }
for build in "${builds[@]}"; do
  tag=""
  ((${#builds[@]} > 1)) && tag=" ($(basename "$build"))"
  measure_fresh "orvik grow x2, 100k files$tag" "$(many_fresh "$work/g.img" $((2 * gib)))" "$(fsck "$work/g.img")" \
    sh -c '"$0" resize "$1" --size "$2" && sync' "$build/orvik" "$work/g.img" $((2 * sectors))
  measure_fresh "orvik to 60 %, 100k files$tag" "$(many_fresh "$work/h.img")" "$(fsck "$work/h.img")" \
    sh -c '"$0" resize "$1" --size "$2" && sync' "$build/orvik" "$work/h.img" $small
done
measure_fresh "resize2fs grow x2, 100k files" "$(many_fresh "$work/i.img" $((2 * gib)))" "$(fsck "$work/i.img")" \
  sh -c 'resize2fs -f "$0" && sync' "$work/i.img"
measure_fresh "resize2fs to 60 %, 100k files" "$(many_fresh "$work/j.img")" "$(fsck "$work/j.img")" \
  sh -c 'resize2fs -f "$0" "$1"s && truncate -s "$2" "$0" && sync' "$work/j.img" $small $((small * 512))
if command -v partclone.ext4 >/dev/null; then
  measure_fresh "partclone.ext4 + resize2fs" "rm -f '$work/f.img' && truncate -s $((gib * 3 / 2)) '$work/f.img'" \
    "$(fsck "$work/f.img")" \
    sh -c 'partclone.ext4 -q -b -s "$0" -O "$1" && resize2fs -f "$1" && sync' "$source" "$work/f.img"
fi
