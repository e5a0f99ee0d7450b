#!/usr/bin/env bash
# Benchmark, run by hand: orvik copy of a JFS volume the virtual machine filled (tests/vm/jfs_guest.sh
# fill on a 2 GiB mkfs.jfs volume) to a destination of 60 % and of 200 % of its size, side by side
# with the floor of a plain copy of the same volume: partclone.dd of the whole volume and orvik image
# (the used blocks only). Each result is judged by fsck.jfs -n -f.
#
# Usage: bench/jfs_resize_bench.sh [BUILD_DIR]   (default: build)
# Each command runs three times on fresh destinations (bench/measure.sh, measure_fresh): best wall
# time, its CPU time, peak resident memory, bytes written, exit status and the check's worst status.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
command -v fsck.jfs > /dev/null || { echo "jfsutils is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/jfs-resize-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/measure.sh"

filled=$work/filled.img out=$work/out.img
truncate -s 2G "$filled"
mkfs.jfs -q "$filled" > /dev/null
bash "$top/tests/vm/jfs_guest.sh" "$work/vm" "$filled" fill
cat "$filled" > /dev/null
echo "used: $("$orvik" info "$filled" | sed -n 's/^used blocks: //p')"

echo "command                                  wall        CPU      peak RSS     written  exit  check"
small="rm -f '$out' && truncate -s $((2048 * 6 / 10))M '$out'"
large="rm -f '$out' && truncate -s 4G '$out'"
same="rm -f '$out' && truncate -s 2G '$out'"
check="fsck.jfs -n -f '$out'"
measure_fresh "orvik copy to 60 %" "$small" "$check" sh -c "'$orvik' copy '$filled' '$out' && sync"
measure_fresh "orvik copy to 200 %" "$large" "$check" sh -c "'$orvik' copy '$filled' '$out' && sync"
measure_fresh "orvik image (used blocks)" "$same" "$check" sh -c "'$orvik' image '$filled' '$out' && sync"
if command -v partclone.dd > /dev/null; then
  measure_fresh "partclone.dd (whole volume)" "$same" "$check" sh -c "partclone.dd -q -s '$filled' -O '$out' > /dev/null 2>&1 && sync"
fi
