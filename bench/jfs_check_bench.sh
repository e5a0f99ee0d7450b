#!/usr/bin/env bash
# Benchmark, run by hand: orvik check against fsck.jfs -n -f on a 4 GiB JFS volume holding 10^5
# files (100 directories of 1,000, written by the kernel in the virtual machine, tests/vm/jfs_guest.sh
# bulk), side by side in one run: wall and CPU time (user + system), bytes read and the free-block
# count each reports.
#
# Usage: bench/jfs_check_bench.sh [BUILD_DIR] [IMAGE]   (default: build; IMAGE: a volume filled
# before, reused as it is, else one is made and filled in a scratch folder)
# Each command runs three times on a warm page cache (bench/measure.sh): once measured for the
# bytes it reads, once for its CPU time (user + system); each line shows the best run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
command -v fsck.jfs > /dev/null || { echo "jfsutils is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/jfs-check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/measure.sh"

image=${2:-}
if [[ -z $image ]]; then
  image=$work/bulk.img
  truncate -s 4G "$image"
  mkfs.jfs -q "$image" > /dev/null
  bash "$top/tests/vm/jfs_guest.sh" "$work/vm" "$image" bulk
fi
cat "$image" > /dev/null

block_size=$(jfs_tune -l "$image" | sed -n 's/^Block size: *\([0-9]*\).*/\1/p')
orvik_free=$("$orvik" info "$image" | sed -n 's/^free blocks: //p')
fsck_kib=$(fsck.jfs -n -f "$image" | sed -n 's/ *\([0-9]*\) kilobytes are available.*/\1/p')
echo "free blocks: orvik $orvik_free, fsck.jfs $((fsck_kib * 1024 / ${block_size:-4096})) ($fsck_kib KiB available)"
echo "files: $("$orvik" info "$image" | sed -n 's/^\(regular files\|files\): //p' | head -1)"

echo "command                                          wall     peak RSS        read  exit"
measure "$orvik" check "$image"
measure fsck.jfs -n -f "$image"
echo "command                                  wall        CPU      peak RSS     written  exit"
measure_fresh "orvik check" "" "" "$orvik" check "$image"
measure_fresh "fsck.jfs -n -f" "" "" fsck.jfs -n -f "$image"
