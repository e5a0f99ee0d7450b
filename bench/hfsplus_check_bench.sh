#!/usr/bin/env bash
# Benchmark, run by hand: on one guest-filled HFS+ volume of 1 GiB (our format, filled by the
# virtual machine's hfsplus driver through build/test_vm), orvik info against fsstat -f hfs (wall
# time, peak memory), and the full check (orvik check) and the used-block bitmap (orvik bitmap)
# against partclone.hfsp -c -a0 to /dev/null (CPU time: partclone's wall time has a floor of about
# 2 s).
#
# Usage: bench/hfsplus_check_bench.sh [BUILD_DIR]   (default: build; it needs orvik and test_vm)
# HFS_BENCH_FILES: the small files the guest adds (default 20000).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
for program in "$orvik" "$build/test_vm"; do
  [[ -x $program ]] || { echo "build $program first" >&2; exit 1; }
done
for tool in fsstat partclone.hfsp qemu-system-x86_64; do
  command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/hfsplus-check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The guest fills the volume; the test hands the images back and stops there.
if ! ORVIK_HFS_VM_BYTES=$((1 << 30)) ORVIK_HFS_VM_FILES=${HFS_BENCH_FILES:-20000} ORVIK_HFS_VM_KEEP=$work \
    ORVIK_HFS_VM_FILL_ONLY=1 "$build/test_vm" --gtest_filter='HfsPlusVm.*' > "$work/vm.log" 2>&1; then
  tail -30 "$work/vm.log" >&2
  exit 1
fi
image=$work/hfsplus.img
"$orvik" check "$image" > /dev/null || { echo "the guest-filled volume does not pass the check" >&2; exit 1; }
"$orvik" info "$image" | grep -E "used blocks|files|directories"

source "$here/measure.sh"
echo "command                                  wall     peak RSS        read  exit"
measure "$orvik" info "$image"
measure fsstat -f hfs "$image"

echo "command                                  wall        CPU      peak RSS     written  image holds"
measure_fresh "orvik check" true "" "$orvik" check "$image"
measure_fresh "orvik bitmap" "rm -f '$work/bitmap.txt'" "" "$orvik" bitmap "$image" --out "$work/bitmap.txt"
measure_fresh "partclone.hfsp -c -a0" true "" partclone.hfsp -c -a0 -s "$image" -O /dev/null
