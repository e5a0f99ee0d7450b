#!/usr/bin/env bash
# Benchmark, run by hand: orvik info against fsstat -f hfs on one HFS+ volume of 1 GiB made by our
# own format (a guest-filled volume comes with the virtual-machine fill), and orvik format hfsplus
# of 1 GiB and 64 GiB sparse images.
#
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/hfsplus_bench.sh [BUILD_DIR]   (default: build)
#   With BENCH_BEFORE the info and the formats of an earlier build are measured too, right after.
# Reading commands run three times (bench/measure.sh, measure): best wall time, its peak resident
# memory, the bytes read and the exit status. Formats run on a fresh sparse image each time
# (measure_fresh), judged by fsstat reading the volume.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
command -v fsstat > /dev/null || { echo "fsstat (sleuthkit) is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/hfsplus-bench.XXXXXX")
image=$work/bench.img
trap 'rm -rf "$work"' EXIT

source "$here/measure.sh"

truncate -s $((1 << 30)) "$image"
"$orvik" format hfsplus "$image" --label bench > /dev/null
echo "command                                  wall     peak RSS        read  exit"
measure "$orvik" info "$image"
[[ -z ${BENCH_BEFORE:-} ]] || measure "$BENCH_BEFORE" info "$image"
measure fsstat -f hfs "$image"

echo "command                                  wall        CPU      peak RSS     written  image holds"
export MEASURE_HOLDS=$image
for size in $((1 << 30)) $((64 << 30)); do
  fresh="rm -f '$image' && truncate -s $size '$image'"
  measure_fresh "orvik format hfsplus $((size >> 30)) GiB" "$fresh" "fsstat -f hfs '$image'" \
    "$orvik" format hfsplus "$image"
  if [[ -n ${BENCH_BEFORE:-} ]]; then
    measure_fresh "orvik format hfsplus $((size >> 30)) GiB (before)" "$fresh" "fsstat -f hfs '$image'" \
      "$BENCH_BEFORE" format hfsplus "$image"
  fi
done
