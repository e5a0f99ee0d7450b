#!/usr/bin/env bash
# Benchmark, run by hand: on one guest-filled HFS+ volume of 1 GiB (our format, filled by the
# virtual machine's hfsplus driver through BUILD_DIR/test_vm, or HFS_BENCH_IMAGE), side by side
# in one run:
#   orvik resize in place to 60 % of the size, against dd of the bytes that had to move (the used
#   blocks past the new end: the floor any mover pays);
#   orvik copy moving the volume 8 MiB later on one whole-disk image, against dd of the bytes
#   in use (every used block moves);
# with wall time, CPU time, peak memory and bytes written; each result must pass orvik check.
# The figures end with the ratios: orvik's wall time over dd's, orvik's bytes written over the
# bytes that had to move.
#
# Figures (release build, the guest-filled volume of 20,029 files, 264 MiB in use, a shared machine at
# load 20-30, best of five, side by side): the resize to 60 % in place 0.063 s wall, 0.051 s CPU,
# 21 KiB handed to the disk (56 KiB by the kernel's count: header block, two bitmap blocks, the
# journal's header and info block, the alternate header), where placing every special file anew
# took 0.118 s, 0.069 s and 20.1 MiB; dd of the one 4 KiB block past the new end 0.024 s and 16 KiB
# by the same count (that block is the old alternate header: no data had to move), of 1 MiB 0.009 s.
# Most of orvik's time is the full check of the source (0.02-0.03 s alone) and the planning run
# twice (the rehearsal and the copy).
#
# Usage: bench/hfsplus_resize_bench.sh [BUILD_DIR]   (default: build; it needs orvik and test_vm)
# HFS_BENCH_FILES: the small files the guest adds (default 20000).
# HFS_BENCH_IMAGE: a guest-filled image to use instead of filling one (it is only read).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/hfsplus-resize-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

source "$here/hfsplus_bench_fill.sh"
hfsplus_bench_image "$build" "$work" || exit 1
info=$("$orvik" info "$image")
figure() { echo "$info" | sed -n "s/^$1: \([0-9]*\).*/\1/p"; }
bytes=$(stat -c %s "$image")
block_size=$(figure "block size")
used_blocks=$(figure "used blocks")
sixty=$(( bytes * 6 / 10 / block_size * block_size ))
# The used blocks past the new end: what a shrink to 60 % must move at the least.
past=$("$orvik" bitmap "$image" --out "$work/bits" | awk -v end=$((sixty / block_size)) -F- '
  /^[0-9]/ { a = $1; b = (NF > 1 ? $2 : $1); if (b >= end) n += b - (a > end ? a : end) + 1 } END { print n + 0 }')
shrink_move=$(( past * block_size ))
used_bytes=$(( used_blocks * block_size ))
shift_sectors=$(( 8 << 11 ))

source "$here/measure.sh"
dst=$work/resized.img
disk=$work/disk.img
echo "volume $bytes bytes, in use $used_bytes bytes; a shrink to 60 % moves at least $shrink_move bytes"
echo "command                              wall        CPU      peak RSS     written  exit  check"
MEASURE_BEST=$work/orvik-60 measure_fresh "orvik resize (60 %, in place)" "cp --sparse=always '$image' '$dst'" \
  "'$orvik' check '$dst'" sh -c "'$orvik' resize '$dst' --size $((sixty / 512)) && sync"
MEASURE_BEST=$work/dd-60 measure_fresh "dd (the bytes that had to move)" "rm -f '$work/dd.out'" "true" \
  sh -c "dd if='$image' of='$work/dd.out' bs=1M count=$(( (shrink_move + (1 << 20) - 1) >> 20 )) status=none && sync"
MEASURE_BEST=$work/orvik-move measure_fresh "orvik copy (8 MiB later, one disk)" \
  "rm -f '$disk' && truncate -s $((bytes + (16 << 20))) '$disk' && dd if='$image' of='$disk' bs=1M conv=notrunc,sparse status=none" \
  "'$orvik' check '$disk' --start $shift_sectors --size $((bytes / 512))" \
  sh -c "'$orvik' copy '$disk' '$disk' --start 0 --size $((bytes / 512)) --to $shift_sectors && sync"
MEASURE_BEST=$work/dd-move measure_fresh "dd (the bytes in use)" "rm -f '$work/dd.out'" "true" \
  sh -c "dd if='$image' of='$work/dd.out' bs=1M count=$(( (used_bytes + (1 << 20) - 1) >> 20 )) status=none && sync"

python3 - "$work" "$shrink_move" "$used_bytes" <<'PY'
import sys
work, shrink, used = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def best(name):
    wall, cpu, peak, written, status, check = open("%s/%s" % (work, name)).read().split()
    return float(wall), float(cpu), int(written), int(status), int(check)
r = {n: best(n) for n in ("orvik-60", "dd-60", "orvik-move", "dd-move")}
for n, f in r.items():
    if f[3] != 0 or f[4] != 0:
        print("%s: exit %d, check %d: its figures do not count" % (n, f[3], f[4]))
print("resize to 60 %%: wall %.2f x dd's; written %.2f x the bytes that had to move"
      % (r["orvik-60"][0] / max(r["dd-60"][0], 1e-9), r["orvik-60"][2] / max(shrink, 1)))
print("move by 8 MiB: wall %.2f x dd's; written %.2f x the bytes in use"
      % (r["orvik-move"][0] / max(r["dd-move"][0], 1e-9), r["orvik-move"][2] / max(used, 1)))
PY
