#!/usr/bin/env bash
# Benchmark, run by hand: orvik maps (the library's start-up: device discovery, map loading and the
# first-sector reads of every device) against lsblk -O (every column lsblk knows) on this machine's
# own devices, side by side. Nothing is written.
#
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/maps_vs_lsblk.sh [BUILD_DIR]   (default: build)
# With BENCH_BEFORE the maps of an earlier build are measured too, right after this build's.
# Each command runs three times (bench/measure.sh); the table gives the best wall time, peak
# resident memory and bytes read, then the ratio of the best wall times. With DIRTY_MIB set, that
# many MiB of dirty page-cache data are written to a scratch file first (not flushed), so that a
# start-up that flushes the machine's write-back shows it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
command -v lsblk >/dev/null || { echo "lsblk is not installed" >&2; exit 1; }
source "$here/measure.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/maps-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [[ -n ${DIRTY_MIB:-} ]]; then
  echo "writing $DIRTY_MIB MiB of dirty data (not flushed) ..."
  dd if=/dev/urandom of="$work/dirty" bs=1M count="$DIRTY_MIB" status=none
fi

echo "command                                              wall    peak RSS        read"
line_orvik=$(measure "$orvik" maps)
[[ -z ${BENCH_BEFORE:-} ]] || measure "$BENCH_BEFORE" maps
line_lsblk=$(measure lsblk -O)
printf '%s\n%s\n' "$line_orvik" "$line_lsblk"
python3 - "$line_orvik" "$line_lsblk" <<'PY'
import sys
wall = [float(line[49:].split()[0]) for line in sys.argv[1:]]
print("orvik maps / lsblk -O: %.2fx" % (wall[0] / wall[1]))
PY
