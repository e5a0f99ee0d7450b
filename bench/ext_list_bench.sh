#!/usr/bin/env bash
# Benchmark, run by hand: orvik list (both formats) against debugfs "ls -l" of every directory
# (this debugfs has no recursive ls; one command file lists the root and each directory) and find
# over a read-only loop mount, and orvik hashes (a first run and a run against its own saved state),
# on one ext4 image with 100,000 small files made by mke2fs -d from a generated tree.
# The peak memory of orvik list should not grow with the file count (its target: within twice
# debugfs's at 500,000 files, EXT_LIST_FILES=500000).
#
# Usage: [EXT_LIST_FILES=N] [BENCH_BEFORE=OTHER_ORVIK] bench/ext_list_bench.sh [BUILD_DIR]
#   (default: build, 100,000 files; needs root for the loop mount)
# Each command runs three times on a warm page cache; the table gives the best wall time, its
# peak resident memory and the bytes it read.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ext-list-bench.XXXXXX")
image=$work/bench.img
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the tree and the image in $work ..."
files=${EXT_LIST_FILES:-100000}
python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
root, files = sys.argv[1], int(sys.argv[2])
rng = random.Random(24)
os.mkdir(root)
for d in range(100):
    os.mkdir(os.path.join(root, "d%03d" % d))
for i in range(files):
    size = rng.choice((0, 100, 700, 3000))
    with open(os.path.join(root, "d%03d" % (i % 100), "f%06d" % i), "wb") as f:
        f.write(rng.randbytes(size))
PY
truncate -s $(( (files + 99999) / 100000 * 2 ))G "$image"
mke2fs -q -F -t ext4 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -N $((files * 6 / 5)) -d "$work/tree" "$image"
rm -rf "$work/tree"
mkdir -p "$mnt"

source "$here/measure.sh"

echo "entries: orvik $("$orvik" list "$image" | wc -l)"
echo "command                                          wall        peak RSS       read"
measure "$orvik" list "$image"
measure "$orvik" list "$image" --long
# BENCH_BEFORE=OTHER_ORVIK: the same two listings (and below the hashes) by an earlier build.
if [[ -n ${BENCH_BEFORE:-} ]]; then
  measure "$BENCH_BEFORE" list "$image"
  measure "$BENCH_BEFORE" list "$image" --long
fi
{ echo "ls -l /"; for d in $(seq -f "d%03g" 0 99); do echo "ls -l /$d"; done; } > "$work/ls.cmd"
measure debugfs -f "$work/ls.cmd" "$image"
mount -o ro,loop "$image" "$mnt"
measure find "$mnt" -printf "%s %T@ %m %U %G %p\n"
umount "$mnt"
measure "$orvik" hashes "$image"
if [[ -n ${BENCH_BEFORE:-} ]]; then measure "$BENCH_BEFORE" hashes "$image"; fi
"$orvik" hashes "$image" --out "$work/state" >/dev/null
measure "$orvik" hashes "$image" --previous "$work/state"
if [[ -n ${BENCH_BEFORE:-} ]]; then
  mkdir -p "$work/before"
  "$BENCH_BEFORE" hashes "$image" --out "$work/before/state" >/dev/null || true
  measure "$BENCH_BEFORE" hashes "$image" --previous "$work/before/state"
fi
