#!/usr/bin/env bash
# Benchmark, run by hand: orvik list of a FAT32 volume against mdir -/ -a, side by side on one 4 GiB
# FAT32 image with 50,000 files in 100 folders (mkfs.fat, then mcopy -s; the image of
# fat_tools_bench.sh). Each command runs three times on a warm page cache (bench/measure.sh): the
# best wall time, its peak memory and the bytes read; the last line gives orvik / mdir. The
# listing's target: at most mdir's time.
#
# Usage: [BENCH_BEFORE=OTHER_ORVIK] [FAT_BENCH_IMAGE=FILE] bench/fat_list_bench.sh [BUILD_DIR]   (default: build)
#   With BENCH_BEFORE the same listing by an earlier build is measured too. FAT_BENCH_IMAGE: the
#   image already made (fat_tools_bench.sh's WORKDIR/fat32.img), only read, instead of a new one.
# Packages: dosfstools, mtools.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/fat-list-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
image=$work/fat32.img
source "$here/measure.sh"

if [[ -n ${FAT_BENCH_IMAGE:-} ]]; then
  image=$FAT_BENCH_IMAGE
else
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(20261227)
for d in range(100):
    folder = os.path.join(root, "folder %03d" % d)
    os.makedirs(folder)
    for f in range(500):
        size = rnd.randint(1, 65536)
        with open(os.path.join(folder, "file number %05d.bin" % (d * 500 + f)), "wb") as out:
            out.write(rnd.randbytes(size))
PY
mkfs.fat -C -F 32 -s 8 -i 20261227 "$image" $((4 * 1024 * 1024)) >/dev/null
mcopy -s -i "$image" "$work/tree"/* ::/
rm -rf "$work/tree"
fi
sync

# The best wall time of one measure line (its second field).
wall() { awk '{print $(NF-7)}' <<<"$1"; }
echo "command                                          wall        peak RSS       read"
mine=$(measure "$orvik" list "$image")
echo "$mine"
if [[ -n ${BENCH_BEFORE:-} ]]; then measure "$BENCH_BEFORE" list "$image"; fi
peer=$(measure mdir -/ -a -i "$image" ::/)
echo "$peer"
python3 -c 'import sys; print("orvik / mdir: %.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' \
  "$(wall "$mine")" "$(wall "$peer")"
