#!/usr/bin/env bash
# Benchmark, run by hand: orvik resize and check of a ReiserFS volume against resize_reiserfs and reiserfsck, side by side in one run on copies of the same volume filled by the virtual machine's kernel.
#
# Usage: bench/reiserfs_bench.sh [BUILD_DIR] [GIB...]   (default: build, 1 and 4 GiB)
# For each size: a 3.6 volume of 4 KiB blocks made by mkreiserfs, filled in the virtual machine
# (tests/vm/reiserfs_vm.sh, bulk mode) to about 45 %, then rows: orvik resize to 60 % against
# resize_reiserfs -s on a twin copy (each three runs on fresh copies, bench/measure.sh
# measure_fresh: best wall time, its CPU time, peak memory, bytes written, the worst
# reiserfsck --check status of the results), and orvik check against reiserfsck --check
# (measure: best of three). The check rows of the two sizes show how the check grows with the
# used blocks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 4)
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/reiserfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/measure.sh"

for gib in "${sizes[@]}"; do
  source=$work/source-$gib.img
  bytes=$((gib << 30))
  truncate -s $bytes "$source"
  mkreiserfs -q -f "$source" >/dev/null 2>&1
  bash "$top/tests/vm/reiserfs_vm.sh" "$work/vm-$gib" "bulk:$((gib * 1024 * 45 / 100))" "$source" \
    || { echo "the virtual machine could not fill the volume" >&2; exit 1; }
  sectors=$((bytes / 512))
  small=$((sectors * 6 / 10))
  fresh() { echo "cp --sparse=always '$source' '$1'"; }
  check() { echo "reiserfsck --check --yes '$1' >/dev/null 2>&1"; }
  echo "== $gib GiB, $("$orvik" info "$source" | grep 'used blocks')"
  echo "run                                    wall        CPU      peak RSS     written"
  measure_fresh "orvik resize to 60 %" "$(fresh "$work/a.img")" "$(check "$work/a.img")" \
    sh -c '"$0" resize "$1" --size "$2" && sync' "$orvik" "$work/a.img" $small
  measure_fresh "resize_reiserfs -s to 60 %" "$(fresh "$work/b.img")" "$(check "$work/b.img")" \
    sh -c 'echo y | resize_reiserfs -f -q -s "$1"K "$0" && sync' "$work/b.img" $((small / 2))
  echo "check                                  wall     peak RSS        read  status"
  measure "$orvik" check "$source"
  measure reiserfsck --check --yes "$source"
  rm -f "$source" "$work/a.img" "$work/b.img"
done
