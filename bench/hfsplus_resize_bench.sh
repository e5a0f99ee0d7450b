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
# With a second build (BEFORE_DIR, e.g. a build of main) its orvik runs the same two rows in the
# same run, each round measuring every row in turn; BENCH_ROUNDS rounds (default 2) of three runs
# each, the best run of a row counted. The bytes orvik hands to the disk (its write calls, counted
# by strace in one more run) are given beside the kernel's count, which includes the host file
# system's own writes.
#
# Figures (release builds, a guest-filled volume of 20,029 files, 264 MiB in use, of which one
# 4 KiB block lies past 60 %; a shared machine at load 15-22; main's build side by side): the
# resize to 60 % in place hands the disk 3,072 bytes (the header sector, the alternate header's
# sector, two bitmap sectors, the journal's header and info sectors). Each side flushing only its
# own file (the resize's fdatasync, dd's conv=fdatasync), min of 30: 18.2 ms wall, 11.2 ms CPU
# (main's 18.2 ms, 11.7 ms) against dd's 4.1 ms and 2.8 ms; the wall time is the check and the
# flush, which at this load varies from 1 to 20 ms by itself. Instructions (callgrind, whatever the
# load): 24.80 M against main's 26.53 M (HFSX 24.34 M against 26.23 M), orvik check alone 22.53 M
# against 23.46 M, orvik detect 2.29 M against 3.23 M, the start of the process (orvik version)
# 2.25 M against 2.46 M; dd 0.33 M. What is left is the source's full check (about 20 M
# instructions over the catalog's 1,477 nodes, a file and a thread record per file) and the start of the
# process (the dynamic linking of libstdc++, whose own symbol bindings are most of it). Through
# this script at load 22 (each row ending in a system-wide sync, best of 12) the rows are within
# the noise: 0.037 s against main's 0.036 s and dd's 0.014 s. The move by 8 MiB 0.346 s (main's
# 0.341 s) against dd's 0.453 s, with 1.10 x the bytes in use.
#
# Usage: bench/hfsplus_resize_bench.sh [BUILD_DIR [BEFORE_DIR]]   (default: build; it needs orvik and test_vm)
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
before=${2:-}
[[ -z $before || -x $before/orvik ]] || { echo "build $before/orvik first" >&2; exit 1; }
rounds=${BENCH_ROUNDS:-2}
dst=$work/resized.img
disk=$work/disk.img
resize_row() {  # NAME ORVIK ROUND
  MEASURE_BEST=$work/$1.$3 measure_fresh "$1" "cp --sparse=always '$image' '$dst'" \
    "'$2' check '$dst'" sh -c "'$2' resize '$dst' --size $((sixty / 512)) && sync"
}
move_row() {  # NAME ORVIK ROUND
  MEASURE_BEST=$work/$1.$3 measure_fresh "$1" \
    "rm -f '$disk' && truncate -s $((bytes + (16 << 20))) '$disk' && dd if='$image' of='$disk' bs=1M conv=notrunc,sparse status=none" \
    "'$2' check '$disk' --start $shift_sectors --size $((bytes / 512))" \
    sh -c "'$2' copy '$disk' '$disk' --start 0 --size $((bytes / 512)) --to $shift_sectors && sync"
}
# dd of exactly the bytes given (count in bytes), and the flush.
dd_row() {  # NAME BYTES ROUND
  MEASURE_BEST=$work/$1.$3 measure_fresh "$1" "rm -f '$work/dd.out'" "true" \
    sh -c "dd if='$image' of='$work/dd.out' bs=1M iflag=count_bytes count=$2 status=none && sync"
}
# The bytes one run hands to the disk through its write calls (strace), or -1 without strace.
handed() {  # ORVIK
  command -v strace > /dev/null || { echo -1; return; }
  cp --sparse=always "$image" "$dst"
  strace -f -qq -e trace=pwrite64,pwritev,pwritev2,write,copy_file_range -o "$work/strace.log" \
    "$1" resize "$dst" --size $((sixty / 512)) > /dev/null 2>&1
  awk '!/write\((1|2),/ && /= [0-9]+$/ { n += $NF } END { print n + 0 }' "$work/strace.log"
}
echo "volume $bytes bytes, in use $used_bytes bytes; a shrink to 60 % moves at least $shrink_move bytes"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "command                              wall        CPU      peak RSS     written  exit  check"
for ((round = 1; round <= rounds; ++round)); do
  resize_row "resize-60-after" "$orvik" "$round"
  [[ -z $before ]] || resize_row "resize-60-before" "$before/orvik" "$round"
  dd_row "dd-60" "$shrink_move" "$round"
  move_row "move-after" "$orvik" "$round"
  [[ -z $before ]] || move_row "move-before" "$before/orvik" "$round"
  dd_row "dd-move" "$used_bytes" "$round"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
handed_after=$(handed "$orvik")
handed_before=-1
[[ -z $before ]] || handed_before=$(handed "$before/orvik")

python3 - "$work" "$shrink_move" "$used_bytes" "$rounds" "$handed_after" "$handed_before" <<'PY'
import sys
work, shrink, used, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
handed = {"resize-60-after": int(sys.argv[5]), "resize-60-before": int(sys.argv[6])}
def best(name):
    runs = []
    for k in range(1, rounds + 1):
        try:
            wall, cpu, peak, written, status, check = open("%s/%s.%d" % (work, name, k)).read().split()
        except OSError:
            return None
        runs.append((float(wall), float(cpu), int(written), int(status), int(check)))
    bad = [r for r in runs if r[3] != 0 or r[4] != 0]
    if bad:
        print("%s: exit %d, check %d: its figures do not count" % (name, bad[0][3], bad[0][4]))
    return min(runs)
names = ("resize-60-after", "resize-60-before", "dd-60", "move-after", "move-before", "dd-move")
r = {n: best(n) for n in names}
print("best of %d runs each:" % (3 * rounds))
print("%-18s %9s %9s %12s %14s" % ("row", "wall s", "CPU s", "kernel KiB", "handed bytes"))
for n in names:
    if r[n] is None:
        continue
    h = handed.get(n, -1)
    print("%-18s %9.3f %9.3f %12.1f %14s" % (n, r[n][0], r[n][1], r[n][2] / 1024.0, h if h >= 0 else ""))
for side in ("after", "before"):
    f = r["resize-60-" + side]
    if f is None:
        continue
    h = handed["resize-60-" + side]
    print("resize to 60 %% (%s): wall %.2f x dd's; kernel-counted bytes %.2f x dd's%s" % (
        side, f[0] / max(r["dd-60"][0], 1e-9), f[2] / max(r["dd-60"][2], 1),
        "; handed %.2f x the bytes that had to move" % (h / max(shrink, 1)) if h >= 0 else ""))
for side in ("after", "before"):
    f = r["move-" + side]
    if f is None:
        continue
    print("move by 8 MiB (%s): wall %.2f x dd's; written %.2f x the bytes in use"
          % (side, f[0] / max(r["dd-move"][0], 1e-9), f[2] / max(used, 1)))
PY
