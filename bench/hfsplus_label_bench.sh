#!/usr/bin/env bash
# Benchmark, run by hand: on one guest-filled HFS+ volume of 1 GiB (our format, filled by the
# virtual machine's hfsplus driver through build/test_vm) with tens of thousands of catalog records,
# side by side in one run: orvik label (no Linux tool renames HFS+) against fsstat -f hfs and
# orvik check of the same volume (wall time, peak memory, bytes read), and the catalog's size
# beside what the rename read. Then the Google Benchmark cases of the B-tree engine (the nodes
# cache, 10^5 inserts and removes) when bench_hfsplus_btree is built.
#
# Usage: bench/hfsplus_label_bench.sh [BUILD_DIR]   (default: build; it needs orvik and test_vm)
# HFS_BENCH_FILES: the small files the guest adds (default 20000: two catalog records each, with the
# folders and the other files about 40,000 records; from about 35,000 files the fill's 4 MiB manifest
# disk overflows).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
for program in "$orvik" "$build/test_vm"; do
  [[ -x $program ]] || { echo "build $program first" >&2; exit 1; }
done
for tool in fsstat qemu-system-x86_64; do
  command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/hfsplus-label-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The guest fills the volume (the rename writes it: never a given image).
source "$here/hfsplus_bench_fill.sh"
hfsplus_bench_fill "$build" "$work" || exit 1
"$orvik" info "$image" | grep -E "used blocks|files|directories"
fsstat -f hfs "$image" | grep -E "Volume Name|Number of Free"
istat -f hfs "$image" 4 2>/dev/null | grep -E "^Size:" | sed 's/^/catalog file /' || true

source "$here/measure.sh"
echo "command                                  wall     peak RSS        read  exit"
measure "$orvik" label "$image" "Bench label: Ωμέγα"
measure fsstat -f hfs "$image"
measure "$orvik" check "$image"
# CPU time apart from the wall time: the rename's wall time holds the flush of the image file.
echo "command                                  wall        CPU      peak RSS     written"
measure_fresh "orvik label" true "" "$orvik" label "$image" "Bench label: Ωμέγα"
measure_fresh "orvik check" true "" "$orvik" check "$image"
"$orvik" check "$image" > /dev/null && echo "after the renames: orvik check passes"
fsstat -f hfs "$image" | grep "Volume Name"

bench=$build/bench/bench_hfsplus_btree
[[ -x $bench ]] || bench=$build/bench_hfsplus_btree
if [[ -x $bench ]]; then
  "$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
fi
