#!/usr/bin/env bash
# Benchmark, run by hand: orvik format ext4 against mke2fs -t ext4 of the same geometry on a
# 16 GiB sparse image (4 KiB blocks, 8192 bytes per inode, 256-byte inodes, 32 MiB journal).
#
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/ext_format_bench.sh [BUILD_DIR]   (default: build)
#   With BENCH_BEFORE the format of an earlier build is measured too, right after this build's.
# Each command runs three times on a fresh sparse image (bench/measure.sh, measure_fresh); the
# table gives the best wall time, its CPU time, peak resident memory, the bytes it wrote (the
# kernel's block-output count of the run), the bytes the image holds afterwards and the worst
# e2fsck -fn status.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ext-format-bench.XXXXXX")
image=$work/bench.img
trap 'rm -rf "$work"' EXIT

source "$here/measure.sh"

fresh="rm -f '$image' && truncate -s $((16 << 30)) '$image'"
export MEASURE_HOLDS=$image
echo "command                                  wall        CPU      peak RSS     written  image holds"
measure_fresh "orvik format ext4" "$fresh" "e2fsck -fn '$image'" \
  "$orvik" format ext4 "$image" --block-size 4096 --bytes-per-inode 8192
if [[ -n ${BENCH_BEFORE:-} ]]; then
  measure_fresh "orvik format ext4 (before)" "$fresh" "e2fsck -fn '$image'" \
    "$BENCH_BEFORE" format ext4 "$image" --block-size 4096 --bytes-per-inode 8192
fi
measure_fresh "mke2fs -t ext4" "$fresh" "e2fsck -fn '$image'" \
  mke2fs -q -F -t ext4 -b 4096 -i 8192 -I 256 -J size=32 \
  -O ^metadata_csum,^metadata_csum_seed,^orphan_file -E lazy_itable_init=0,lazy_journal_init=0 "$image"
