#!/usr/bin/env bash
# Benchmark, run by hand: on one guest-filled HFS+ volume of 1 GiB (our format, filled by the
# virtual machine's hfsplus driver through BUILD_DIR/test_vm), side by side in one run:
#   orvik copy onto a second image of the same size against partclone.hfsp -b of the same volume
#   (wall time, CPU time, peak memory, bytes written; each result must pass orvik check), and
#   orvik copy to 60 % of the size (no peer), its bytes written against the bytes in use.
# The figures end with the ratios: orvik's wall and CPU time over partclone's, orvik's bytes
# written over the bytes in use.
#
# Figures (release build, a shared machine at load 10-20, the guest-filled volume of 20,029 files and
# 67,666 used blocks of 4096 bytes, on ext4; best of five side by side, CPU = user + system of the
# whole process; the earlier build copied with copy_file_range, this one through the file disk's pipe):
#   orvik copy, same size        0.335 s wall, 0.173 s CPU (median 0.188), 256.4 MiB written
#   earlier build                0.438 s wall, 0.230 s CPU (median 0.235), 256.4 MiB written
#   partclone.hfsp -b            2.329 s wall, 0.157 s CPU (median 0.198), 264.4 MiB written
#   orvik copy to 60 %           0.442 s wall, 0.192 s CPU (best of three), 256.3 MiB written
#   wall 0.14 x partclone's, CPU 1.10 x its best (0.95 x its median); written 0.97 x the 264.3 MiB in
#   use (the 8 MiB journal is laid out anew, not copied), every copy clean by orvik check. What is
#   left above partclone's CPU: our user time (the source's full check and the fork conversion,
#   about 0.03 s against its 0.01 s) and the write-back our short run submits itself, which
#   partclone's two-second run leaves to the kernel's flusher.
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

if [[ -n ${HFS_BENCH_IMAGE:-} ]]; then
  image=$HFS_BENCH_IMAGE
else
  [[ -x $build/test_vm ]] || { echo "build $build/test_vm first" >&2; exit 1; }
  command -v qemu-system-x86_64 > /dev/null || { echo "qemu-system-x86_64 is needed" >&2; exit 1; }
  # The guest fills the volume; the test hands the images back and stops there.
  if ! ORVIK_HFS_VM_BYTES=$((1 << 30)) ORVIK_HFS_VM_FILES=${HFS_BENCH_FILES:-20000} ORVIK_HFS_VM_KEEP=$work \
      ORVIK_HFS_VM_FILL_ONLY=1 "$build/test_vm" --gtest_filter='HfsPlusVm.GuestFilledVolumesAreChecked*' \
      > "$work/vm.log" 2>&1; then
    grep -A8 -E "Failure|#short" "$work/vm.log" | head -60 >&2
    tail -30 "$work/vm.log" >&2
    exit 1
  fi
  image=$work/hfsplus.img
fi
"$orvik" check "$image" > /dev/null || { echo "the guest-filled volume does not pass the check" >&2; exit 1; }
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
print("in use %.1f MiB; written: same size %.2f x, 60 %% %.2f x the bytes in use"
      % (used / 1048576.0, o[2] / max(used, 1), s[2] / max(used, 1)))
PY
