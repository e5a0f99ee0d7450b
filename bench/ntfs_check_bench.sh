#!/usr/bin/env bash
# Benchmark, run by hand: orvik check against ntfsresize -i -f and ntfsfix -n, and orvik bitmap
# against ntfsclone --save-image -o /dev/null, on one 4 GiB NTFS image with 100,000 files.
#
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/ntfs_check_bench.sh [BUILD_DIR]   (default: build; needs
#   root for the ntfs-3g mount). With BENCH_BEFORE the orvik commands of an earlier build are
#   measured too, each right after this build's.
# Each command runs three times on a warm page cache; the table gives the best wall time, its
# peak resident memory and the bytes it read (rchar from /proc/PID/io, sampled until it exits).
set -euo pipefail
bench_name=ntfs-bench
source "$(dirname "$0")/ntfs_bench_image.sh" "$@"
# The earlier build under a name of its own in the table.
if [[ -n ${BENCH_BEFORE:-} ]]; then ln -s "$(realpath "$BENCH_BEFORE")" "$work/before-orvik"; BENCH_BEFORE=$work/before-orvik; fi

"$orvik" info "$image" | grep -E "^(files|directories|used blocks):" | tr '\n' ' '
echo
echo "command                                          wall        peak RSS       read"
measure "$orvik" check "$image"
if [[ -n ${BENCH_BEFORE:-} ]]; then measure "$BENCH_BEFORE" check "$image"; fi
measure ntfsresize -i -f "$image"
measure ntfsfix -n "$image"
measure "$orvik" bitmap "$image"
if [[ -n ${BENCH_BEFORE:-} ]]; then measure "$BENCH_BEFORE" bitmap "$image"; fi
measure ntfsclone --save-image -O /dev/null "$image"
