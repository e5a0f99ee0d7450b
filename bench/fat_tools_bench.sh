#!/bin/bash
# FAT32 side by side with the peer tools, run by hand: a 4 GiB FAT32 image with
# 50,000 files (mkfs.fat, then mcopy -s), then
#   orvik check  against fsck.fat -n
#   orvik image  against partclone.fat -c -a0
#   orvik list   against mdir -/ -a
# each timed wall-clock (best of RUNS) in one run, with the ratio orvik / peer.
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/fat_tools_bench.sh ORVIK [WORKDIR]   (ORVIK: the built orvik program)
#   With BENCH_BEFORE each orvik command is timed with an earlier build too, in the same run.
#   With MEASURE_LOG and MEASURE_INSTRUCTIONS=1 (bench/measure.sh), the check and list rows also get
#   their callgrind instruction counts.
set -euo pipefail
orvik=${1:?usage: fat_tools_bench.sh ORVIK [WORKDIR]}
source "$(cd "$(dirname "$0")" && pwd)/measure.sh"  # measure_log (MEASURE_LOG: each run as a JSON line)
if [[ $# -ge 2 ]]; then
  work=$2  # kept: a later run reuses its image
else
  work=$(mktemp -d /tmp/orvik-fat-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
runs=${RUNS:-3}
mkdir -p "$work"
image=$work/fat32.img

if [[ ! -f $image ]]; then
  tree=$work/tree
  rm -rf "$tree"
  mkdir -p "$tree"
  # 100 folders of 500 files, 1 byte to 64 KiB (fixed seed).
  python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(20261227)
for d in range(100):
    folder = os.path.join(root, "folder %03d" % d)
    os.makedirs(folder)
    for f in range(500):
        size = rnd.randint(1, 65536)
        with open(os.path.join(folder, "file number %05d.bin" % (d * 500 + f)), "wb") as out:
            out.write(rnd.randbytes(size))
PY
  rm -f "$image"
  mkfs.fat -C -F 32 -s 8 -i 20261227 "$image" $((4 * 1024 * 1024)) >/dev/null
  mcopy -s -i "$image" "$tree"/* ::/
  rm -rf "$tree"
fi

best() {  # best wall time in seconds of "$@" over $runs runs, output discarded
  local best_t=""
  for ((i = 0; i < runs; ++i)); do
    local s e
    s=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || { echo "FAILED: $*" >&2; return 1; }
    e=$(date +%s.%N)
    local t
    t=$(echo "$e - $s" | bc)
    measure_log wall="$t" -- "$@"
    if [[ -z $best_t ]] || (($(echo "$t < $best_t" | bc))); then best_t=$t; fi
  done
  instructions "$@"
  echo "$best_t"
}

# instructions ARGV...: with MEASURE_LOG and MEASURE_INSTRUCTIONS=1, an orvik check or list runs once
# more under callgrind and its instruction count is logged (the image command writes, and is left out).
instructions() {
  [[ -n ${MEASURE_LOG:-} && ${MEASURE_INSTRUCTIONS:-0} == 1 ]] || return 0
  [[ $(basename "$(realpath "$1")") == orvik && ($2 == check || $2 == list) ]] || return 0
  command -v valgrind > /dev/null || return 0
  local n
  n=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null |
    awk '/Collected :/ {gsub(",", "", $NF); print $NF}')
  if [[ -n $n ]]; then measure_log instructions="$n" -- "$@"; fi
}

row() {  # name orvik_time peer_time [before_time]
  printf '%-8s orvik %8.3f s   peer %8.3f s   ratio %.2f' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"
  if [[ -n ${4:-} ]]; then printf '   before %8.3f s' "$4"; fi
  printf '\n'
}
before() {  # the time of the same orvik command by BENCH_BEFORE, when set
  if [[ -n ${BENCH_BEFORE:-} ]]; then best "$BENCH_BEFORE" "$@"; fi
}

sync
echo "image: $image ($(du -h "$image" | cut -f1) used), runs: $runs"
row check "$(best "$orvik" check "$image")" "$(best fsck.fat -n "$image")" "$(before check "$image")"
row image "$(best "$orvik" image "$image" "$work/orvik.out")" \
  "$(best partclone.fat -c -a0 -s "$image" -O "$work/partclone.out")" "$(before image "$image" "$work/orvik.out")"
row list "$(best "$orvik" list "$image")" "$(best mdir -/ -a -i "$image" ::/)" "$(before list "$image")"
rm -f "$work/orvik.out" "$work/partclone.out"
