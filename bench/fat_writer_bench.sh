#!/bin/bash
# The FAT writers side by side with the peer tools, run by hand:
#   orvik format fat32 of a 32 GiB sparse image  against  mkfs.fat -F 32 of the
#     same size (wall time and bytes written, i.e. blocks allocated);
#   orvik image --select of half the files of the 50,000-file FAT32 image of
#     fat_tools_bench.sh  against  partclone.fat -c of the whole volume.
# Each timed wall-clock (best of RUNS) in one run, with the ratio orvik / peer.
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/fat_writer_bench.sh ORVIK [WORKDIR]   (ORVIK: the built orvik program)
#   With BENCH_BEFORE each orvik row is timed with an earlier build too, right after, in the same run.
set -euo pipefail
orvik=${1:?usage: fat_writer_bench.sh ORVIK [WORKDIR]}
work=${2:-$(mktemp -d /tmp/orvik-fat-writer-bench-XXXXXX)}
runs=${RUNS:-3}
mkdir -p "$work"
here=$(cd "$(dirname "$0")" && pwd)
source "$here/measure.sh"  # measure_log (MEASURE_LOG: each run as a JSON line)

best() {  # best wall time in seconds of "$@" over $runs runs, output discarded
  local best_t=""
  for ((i = 0; i < runs; ++i)); do
    local s e t
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "FAILED: $*" >&2; return 1; }
    e=$(date +%s.%N)
    t=$(echo "$e - $s" | bc)
    measure_log wall="$t" -- "$@"
    if [[ -z $best_t ]] || (($(echo "$t < $best_t" | bc))); then best_t=$t; fi
  done
  echo "$best_t"
}

row() {  # name orvik_value peer_value unit
  printf '%-14s orvik %12.3f %s   peer %12.3f %s   ratio %.2f\n' "$1" "$2" "$4" "$3" "$4" "$(echo "$2 / $3" | bc -l)"
}

fresh() { rm -f "$1"; truncate -s 32G "$1"; }
fmt_orvik() { fresh "$work/o32.img"; "$1" format fat32 "$work/o32.img"; }
fmt_peer() { fresh "$work/m32.img"; mkfs.fat -F 32 "$work/m32.img"; }
# The bytes FILE holds, logged (MEASURE_LOG) as what the command ARGV... left there.
holds() {
  local file=$1 bytes
  shift
  bytes=$(du -B1 "$file" | cut -f1)
  measure_log holds="$bytes" -- "$@"
  echo "$bytes"
}
peer_format=$(best fmt_peer)
row "format 32 GiB" "$(best fmt_orvik "$orvik")" "$peer_format" s
row "  bytes" "$(holds "$work/o32.img" fmt_orvik "$orvik")" "$(du -B1 "$work/m32.img" | cut -f1)" B
if [[ -n ${BENCH_BEFORE:-} ]]; then
  row "format (before)" "$(best fmt_orvik "$BENCH_BEFORE")" "$peer_format" s
  row "  bytes" "$(holds "$work/o32.img" fmt_orvik "$BENCH_BEFORE")" "$(du -B1 "$work/m32.img" | cut -f1)" B
fi
rm -f "$work/o32.img" "$work/m32.img"

# The 50,000-file image (100 folders of 500 files) is the one of fat_tools_bench.sh.
image=$work/fat32.img
if [[ ! -f $image ]]; then
  RUNS=1 "$here/fat_tools_bench.sh" "$orvik" "$work" >/dev/null
fi
# Half of the files: the even-numbered folders.
select=()
for ((d = 0; d < 100; d += 2)); do select+=(--select "$(printf '/folder %03d' $d)"); done
peer_image=$(best partclone.fat -c -a0 -s "$image" -O "$work/partclone.out")
row "image half" "$(best "$orvik" image "$image" "$work/orvik.out" "${select[@]}")" "$peer_image" s
row "  bytes" "$(holds "$work/orvik.out" "$orvik" image "$image" "$work/orvik.out" "${select[@]}")" \
  "$(stat -c %s "$work/partclone.out")" B
if [[ -n ${BENCH_BEFORE:-} ]]; then
  rm -f "$work/orvik.out"
  row "image (before)" "$(best "$BENCH_BEFORE" image "$image" "$work/orvik.out" "${select[@]}")" "$peer_image" s
  row "  bytes" "$(holds "$work/orvik.out" "$BENCH_BEFORE" image "$image" "$work/orvik.out" "${select[@]}")" \
    "$(stat -c %s "$work/partclone.out")" B
fi
rm -f "$work/orvik.out" "$work/partclone.out"
