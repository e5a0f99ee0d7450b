#!/usr/bin/env bash
# Benchmark, run by hand: orvik list against ntfsls -R -l and against find over a read-only ntfs-3g
# mount, and orvik hashes (a first run and a run against its own saved state), on one 4 GiB NTFS
# image with 100,000 files.
#
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/ntfs_list_bench.sh [BUILD_DIR]   (default: build; needs
#   root for the ntfs-3g mount). With BENCH_BEFORE the orvik commands of an earlier build are
#   measured too, each right after this build's.
# Each command runs three times on a warm page cache; the table gives the best wall time, its
# peak resident memory and the bytes it read (rchar from /proc/PID/io, sampled until it exits).
set -euo pipefail
bench_name=ntfs-list-bench
source "$(dirname "$0")/ntfs_bench_image.sh" "$@"
# The earlier build under a name of its own in the table.
if [[ -n ${BENCH_BEFORE:-} ]]; then ln -s "$(realpath "$BENCH_BEFORE")" "$work/before-orvik"; BENCH_BEFORE=$work/before-orvik; fi

echo "entries: orvik $("$orvik" list "$image" | wc -l), ntfsls $(ntfsls -R -l -f "$image" 2>/dev/null | grep -vc -e ':$' -e '^$' -e ' \.$')"
echo "command                                          wall        peak RSS       read"
measure "$orvik" list "$image"
if [[ -n ${BENCH_BEFORE:-} ]]; then measure "$BENCH_BEFORE" list "$image"; fi
measure ntfsls -R -l -f "$image"
ntfs-3g -o ro "$image" "$mnt"
measure find "$mnt" -printf "%s %T@ %p\n"
umount "$mnt"
measure "$orvik" hashes "$image"
if [[ -n ${BENCH_BEFORE:-} ]]; then measure "$BENCH_BEFORE" hashes "$image"; fi
"$orvik" hashes "$image" --state "$work/state" >/dev/null
measure "$orvik" hashes "$image" --state "$work/state"
if [[ -n ${BENCH_BEFORE:-} ]]; then measure "$BENCH_BEFORE" hashes "$image" --state "$work/state"; fi
