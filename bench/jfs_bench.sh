#!/usr/bin/env bash
# Benchmark, run by hand: JFS side by side with jfsutils on volumes the virtual machine writes
# (tests/vm/jfs_guest.sh): orvik check against fsck.jfs -n -f on a filled 4 GiB volume, orvik
# format jfs against mkfs.jfs -q on a sparse 100 GiB image, and on an 8 GiB volume cut off
# mid-churn (its log 32 MiB) orvik replay against fsck.jfs --replay_journal_only, with the
# read-through (orvik bitmap on the crashed volume) against the plain check of the replayed one.
#
# Usage: bench/jfs_bench.sh [BUILD_DIR]   (default: build)
# Reading commands run three times (bench/measure.sh, measure): best wall time, its peak resident
# memory, the bytes read and the exit status. Formats and replays run on fresh inputs each time
# (measure_fresh), judged by fsck.jfs -n -f.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
command -v fsck.jfs > /dev/null || { echo "jfsutils is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/jfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/measure.sh"

filled=$work/filled.img crashed=$work/crashed.img copy=$work/copy.img
truncate -s 4G "$filled"
mkfs.jfs -q "$filled" > /dev/null
bash "$top/tests/vm/jfs_guest.sh" "$work/vm" "$filled" fill
truncate -s 8G "$crashed"
mkfs.jfs -q "$crashed" > /dev/null
bash "$top/tests/vm/jfs_guest.sh" "$work/vm" "$crashed" crash
cat "$filled" "$crashed" > /dev/null

echo "free blocks: orvik $("$orvik" info "$filled" | sed -n 's/^free blocks: //p'), fsck.jfs $(fsck.jfs -n -f "$filled" | sed -n 's/ *\([0-9]*\) kilobytes are available.*/\1 KiB/p')"
echo "command                                  wall     peak RSS        read  exit"
measure "$orvik" check "$filled"
measure fsck.jfs -n -f "$filled"

echo "command                                  wall        CPU      peak RSS     written  exit  check"
image=$work/format.img
fresh="rm -f '$image' && truncate -s 100G '$image'"
measure_fresh "orvik format jfs 100 GiB" "$fresh" "fsck.jfs -n -f '$image'" "$orvik" format jfs "$image"
measure_fresh "mkfs.jfs -q 100 GiB" "$fresh" "fsck.jfs -n -f '$image'" mkfs.jfs -q "$image"
rm -f "$image"

twin="rm -f '$copy' && cp --sparse=always '$crashed' '$copy'"
measure_fresh "orvik replay 8 GiB" "$twin" "fsck.jfs -n -f '$copy'" "$orvik" replay "$copy"
measure_fresh "fsck.jfs --replay_journal_only" "$twin" "fsck.jfs -n -f '$copy'" fsck.jfs --replay_journal_only "$copy"

echo "command                                  wall     peak RSS        read  exit"
measure "$orvik" bitmap "$crashed"
rm -f "$copy" && cp --sparse=always "$crashed" "$copy" && "$orvik" replay "$copy" > /dev/null
measure "$orvik" check "$copy"
