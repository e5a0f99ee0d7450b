#!/usr/bin/env bash
# Benchmark, run by hand: on one guest-filled HFS+ volume of 1 GiB (our format, filled by the
# virtual machine's hfsplus driver through BUILD_DIR/test_vm), side by side in one run:
#   orvik copy onto a second image of the same size against partclone.hfsp -b of the same volume
#   (wall time, CPU time, peak memory, bytes written; each result must pass orvik check), and
#   orvik copy to 60 % of the size (no peer), its bytes written against the bytes in use.
# The figures end with the ratios: orvik's wall and CPU time over partclone's, orvik's bytes
# written over the bytes in use.
#
# Figures (release build, the guest-filled volume of 20,029 files and 67,666 used blocks of 4096
# bytes, on ext4; CPU = user + system of the whole process with its final sync):
#   earlier figures (load 10-20, best of five): orvik 0.335 s wall, 0.173 s CPU; partclone.hfsp -b
#   2.329 s wall, 0.157 s CPU; orvik copy to 60 % 0.442 s wall, 0.192 s CPU; written 256.4 MiB
#   against partclone's 264.4 MiB (0.97 x the 264.3 MiB in use: the 8 MiB journal is laid out
#   anew, not copied), every copy clean by orvik check.
#   This build against the one before, side by side round-robin by hand (this script takes the
#   best of three per row), best of five, load 35-39 (other helpers' builds and CI), wall / user /
#   system:
#     before           0.499 s / 0.037 s / 0.119 s (CPU 0.169 s, median 0.177 s)
#     this build       0.465 s / 0.017 s / 0.130 s (CPU 0.158 s, median 0.162 s)
#     partclone.hfsp   2.875 s / 0.003 s / 0.125 s (CPU 0.135 s, median 0.152 s)
#   Instructions (callgrind, the same copy): 339 M before, 207 M now (140 M with the tree writes
#   through sector-aligned buffers as well); orvik check of the source 116.5 M -> 49.6 M.
#   The system time is the floor both tools share (the page-cache copy of 256-264 MiB); what is
#   left above partclone's: our user time and the write-back our short run submits itself (about
#   0.01-0.015 s; it must be on disk when the verb returns), which partclone's two-second run
#   leaves to the kernel's flusher.
#   Later, with the cheaper check (best of five by wall, load 7-16): orvik 0.326-0.438 s wall,
#   0.133-0.139 s CPU, against partclone 0.131-0.134 s: 1.01-1.04 x; with the write-back left
#   to the kernel as partclone's is (the "kernel write-back" row) 1.01 x, and by task clock over
#   six interleaved runs 125.6-130.3 ms against partclone's 131.3-137.9 ms.
#
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/hfsplus_copy_bench.sh [BUILD_DIR]
#   (default: build; it needs orvik and test_vm). With BENCH_BEFORE the same-size copy also runs
#   that binary (an earlier build) on the same input, right after orvik's row, with its own ratio.
# HFS_BENCH_FILES: the small files the guest adds (default 20000).
# HFS_BENCH_IMAGE: a guest-filled image to use instead of filling one (it is only read).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
command -v partclone.hfsp > /dev/null || { echo "partclone.hfsp is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/hfsplus-copy-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

source "$here/hfsplus_bench_fill.sh"
hfsplus_bench_image "$build" "$work" || exit 1
info=$("$orvik" info "$image")
echo "$info" | grep -E "^(blocks|used blocks|block size|files|directories):"
figure() { echo "$info" | sed -n "s/^$1: \([0-9]*\).*/\1/p"; }
bytes=$(stat -c %s "$image")
block_size=$(figure "block size")
used_bytes=$(( $(figure "used blocks") * block_size ))
sixty=$(( bytes * 6 / 10 / block_size * block_size ))
source_sum=$(sha256sum "$image" | cut -d' ' -f1)

source "$here/measure.sh"
dst=$work/copy.img
fresh() { echo "rm -f '$dst' && truncate -s $1 '$dst'"; }
checked="'$orvik' check '$dst'"
echo "same size ($bytes bytes), used $used_bytes bytes"
echo "command                              wall        CPU      peak RSS     written  exit  check"
MEASURE_BEST=$work/orvik-1x measure_fresh "orvik copy (same size)" "$(fresh "$bytes")" "$checked" \
  sh -c "'$orvik' copy '$image' '$dst' --to-size $((bytes / 512)) && sync"
if [[ -n ${BENCH_BEFORE:-} ]]; then
  MEASURE_BEST=$work/before-1x measure_fresh "before: orvik copy (same size)" "$(fresh "$bytes")" "$checked" \
    sh -c "'$BENCH_BEFORE' copy '$image' '$dst' --to-size $((bytes / 512)) && sync"
fi
# Like for like: partclone leaves its write-back to the kernel's flusher threads, which the
# final sync wakes, so it is not in partclone's CPU, while orvik submits its own (sync_file_range
# behind the writes, fdatasync at the end) and is charged for it. This row makes those calls
# no-ops for one run (a preloaded shim built here; nothing of it is in the library), so that the
# same sync writes orvik's copy back as it does partclone's.
shim=$work/kernel_write_back.so
printf '%s\n' '#include <sys/types.h>' \
  'int sync_file_range(int f, off_t o, off_t n, unsigned int g) { (void)f; (void)o; (void)n; (void)g; return 0; }' \
  'int fdatasync(int f) { (void)f; return 0; }' 'int fsync(int f) { (void)f; return 0; }' > "$work/shim.c"
if cc -O2 -shared -fPIC -o "$shim" "$work/shim.c" 2> /dev/null; then
  MEASURE_BEST=$work/orvik-kwb measure_fresh "orvik copy, kernel write-back" "$(fresh "$bytes")" "$checked" \
    sh -c "LD_PRELOAD='$shim' '$orvik' copy '$image' '$dst' --to-size $((bytes / 512)) && sync"
fi
MEASURE_BEST=$work/partclone-1x measure_fresh "partclone.hfsp -b (same size)" "$(fresh "$bytes")" "$checked" \
  sh -c "partclone.hfsp -b -s '$image' -O '$dst' -L '$work/partclone.log' && sync"
echo "60 % ($sixty bytes)"
MEASURE_BEST=$work/orvik-60 measure_fresh "orvik copy (60 %)" "$(fresh "$sixty")" "$checked" \
  sh -c "'$orvik' copy '$image' '$dst' --to-size $((sixty / 512)) && sync"
[[ $(sha256sum "$image" | cut -d' ' -f1) == "$source_sum" ]] || { echo "the source changed" >&2; exit 1; }

python3 - "$work" "$used_bytes" <<'PY'
import os, sys
work, used = sys.argv[1], int(sys.argv[2])
def best(name):
    wall, cpu, peak, written, status, check = open("%s/%s" % (work, name)).read().split()
    return float(wall), float(cpu), int(written), int(status), int(check)
o, p, s = best("orvik-1x"), best("partclone-1x"), best("orvik-60")
for name, r in (("orvik copy (same size)", o), ("partclone.hfsp -b", p), ("orvik copy (60 %)", s)):
    if r[3] != 0 or r[4] != 0:
        print("%s: exit %d, check %d: its figures do not count" % (name, r[3], r[4]))
print("same size: wall %.2f x, CPU %.2f x partclone's; written %.1f MiB against partclone's %.1f MiB"
      % (o[0] / max(p[0], 1e-9), o[1] / max(p[1], 1e-9), o[2] / 1048576.0, p[2] / 1048576.0))
if os.path.exists("%s/before-1x" % work):
    b = best("before-1x")
    print("before, same size: wall %.2f x, CPU %.2f x partclone's" % (b[0] / max(p[0], 1e-9), b[1] / max(p[1], 1e-9)))
if os.path.exists("%s/orvik-kwb" % work):
    k = best("orvik-kwb")
    print("same size, write-back left to the kernel as partclone's is: CPU %.2f x partclone's" % (k[1] / max(p[1], 1e-9)))
print("in use %.1f MiB; written: same size %.2f x, 60 %% %.2f x the bytes in use"
      % (used / 1048576.0, o[2] / max(used, 1), s[2] / max(used, 1)))
PY
