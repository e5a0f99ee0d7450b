#!/usr/bin/env bash
# Benchmark, run by hand: orvik resize (a shrink in place to 60 %) and orvik copy of the 2 GiB JFS
# acceptance volume the virtual machine filled (tests/vm/jfs_guest.sh accept on a mkfs.jfs volume:
# 10,000 files and more, about 140 MiB used) to destinations of 60 % and 200 % of its size, side by
# side with the floor of a plain copy of the same volume: partclone.dd of the whole volume and orvik
# image (the used blocks only). Each result is judged by fsck.jfs -n -f; the last lines give each
# orvik command's time against the faster plain copy (the target: at most 1.5). At the end, the grow
# x2 timed in the virtual machine: orvik resize of one twin against the kernel's online grow of the
# other.
#
# Usage: bench/jfs_resize_bench.sh [BUILD_DIR]   (default: build)
# Each command runs three times on fresh destinations (bench/measure.sh, measure_fresh): best wall
# time, its CPU time, peak resident memory, bytes written, exit status and the check's worst status.
# The rows run in BENCH_ROUNDS rounds (default 2), one row after the other in each round, so that a
# change of the machine's load falls on every row alike; each row's ratio takes its best round. The
# machine's load is printed before and after. BENCH_SKIP_GROW=1 leaves out the grow in the guest.
# The shrink in place runs on a fresh copy of the volume each time; while the in-place resize is not
# built it is refused and its line says so.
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

# BENCH_FILLED=FILE keeps the filled volume in FILE, and a later run takes it from there unfilled.
filled=${BENCH_FILLED:-$work/filled.img} out=$work/out.img
if [ -z "${BENCH_FILLED:-}" ] || [ ! -s "$filled" ]; then
  rm -f "$filled"
  truncate -s 2G "$filled"
  mkfs.jfs -q "$filled" > /dev/null
  bash "$top/tests/vm/jfs_guest.sh" "$work/vm" "$filled" accept
fi
cat "$filled" > /dev/null
"$orvik" info "$filled" | sed -n 's/^\(used blocks\|files\|minimal size\): /\1: /p'

sixty=$((2048 * 6 / 10))M
echo "command                                  wall        CPU      peak RSS     written  exit  check"
small="rm -f '$out' && truncate -s $sixty '$out'"
large="rm -f '$out' && truncate -s 4G '$out'"
same="rm -f '$out' && truncate -s 2G '$out'"
twin="rm -f '$out' && cp --sparse=always '$filled' '$out'"
check="fsck.jfs -n -f '$out'"
declare -A best
# One row: its best wall time over the rounds so far is kept with that round's figures.
run() {
  local key=$1
  shift
  MEASURE_BEST=$work/round-$key measure_fresh "$@"
  local now
  now=$(cut -d' ' -f1 "$work/round-$key")
  if [ -z "${best[$key]:-}" ] || python3 -c "import sys; sys.exit(0 if $now < ${best[$key]} else 1)"; then
    best[$key]=$now
    cp "$work/round-$key" "$work/best-$key"
  fi
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "${BENCH_ROUNDS:-2}"); do
  echo "round $round"
  run shrink "orvik resize to 60 % in place" "$twin" "$check" \
    sh -c "'$orvik' resize '$out' --size $(( (2048 * 6 / 10) * 2048 )) && sync"
  run copy60 "orvik copy to 60 %" "$small" "$check" sh -c "'$orvik' copy '$filled' '$out' && sync"
  run copy200 "orvik copy to 200 %" "$large" "$check" sh -c "'$orvik' copy '$filled' '$out' && sync"
  run image "orvik image (used blocks)" "$same" "$check" sh -c "'$orvik' image '$filled' '$out' && sync"
  if command -v partclone.dd > /dev/null; then
    run partclone "partclone.dd (whole volume)" "$same" "$check" \
      sh -c "partclone.dd -q -s '$filled' -O '$out' > /dev/null 2>&1 && sync"
  fi
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
floor=${best[image]}
if [ -n "${best[partclone]:-}" ]; then
  floor=$(python3 -c "print(min(${best[image]}, ${best[partclone]}))")
fi
for key in shrink copy60 copy200; do
  status=$(cut -d' ' -f5 "$work/best-$key")
  if [ "$status" != 0 ]; then
    echo "$key: refused (exit $status)"
  else
    python3 -c "print('%-8s %.2f x the plain copy (%.3f s against %.3f s)' % ('$key', ${best[$key]} / $floor, ${best[$key]}, $floor))"
  fi
done

[ "${BENCH_SKIP_GROW:-0}" = 1 ] && exit 0
# The grow x2 in the virtual machine, both timed there: orvik resize of one twin of the volume on a
# 4 GiB disk against the kernel's online grow (mount -o remount,resize) of the other, each twin
# then judged by fsck.jfs -n -f. The guest's clock steps by 10 ms.
kernel_twin=$work/kernel-twin.img orvik_twin=$work/orvik-twin.img
for twin in "$kernel_twin" "$orvik_twin"; do
  cp --sparse=always "$filled" "$twin"
  truncate -s 4G "$twin"
done
ORVIK_GUEST_ORVIK=$orvik bash "$top/tests/vm/jfs_guest.sh" "$work/vm-grow" "$kernel_twin" growtime "$orvik_twin"
sed 's/^ORVIK-TIME /grow x2 in the guest: /; s/ \([0-9.]*\) \([0-9]*\)$/ \1 s (exit \2)/' "$work/vm-grow/times.txt"
for twin in "$kernel_twin" "$orvik_twin"; do
  echo "$(basename "$twin"): fsck.jfs exit $(fsck.jfs -n -f "$twin" > /dev/null 2>&1; echo $?)"
done
