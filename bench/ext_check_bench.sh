#!/usr/bin/env bash
# Benchmark, run by hand: orvik check (full mode) against e2fsck -fn, and orvik image against
# partclone.ext4 -c -a0 and a plain read of the used bytes, on one 1 GiB ext4 image holding about
# 4,000 files and 400 MiB (made by mke2fs -d from a seeded tree), in the page cache.
#
# Usage: [BENCH_BEFORE=OTHER_ORVIK] bench/ext_check_bench.sh [BUILD_DIR]   (default: build)
#   With BENCH_BEFORE the orvik check and image of an earlier build are measured too, each right
#   after this build's.
# Each command runs three times; the table gives the best wall time and the user+system CPU time
# of that run, and the ratios the targets are stated in.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ext-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
image=$work/bench.img

echo "making the image in $work ..."
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(17)
total = 0
for d in range(40):
    path = os.path.join(root, "d%02d" % d, "s%d" % (d % 4))
    os.makedirs(path, exist_ok=True)
    for f in range(100):
        size = int(rnd.expovariate(1 / 100000)) + 1
        total += size
        with open(os.path.join(path, "f%03d" % f), "wb") as out:
            out.write(rnd.randbytes(size))
print("tree: 4000 files, %d MiB" % (total >> 20))
PY
truncate -s 1G "$image"
mke2fs -q -F -t ext4 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -E lazy_itable_init=0 -d "$work/tree" "$image"
rm -rf "$work/tree"
cat "$image" >/dev/null

# A plain read of the used bytes: the used blocks' runs (from dumpe2fs's free lists) read by dd.
used_runs=$work/used.txt
python3 - "$image" "$used_runs" <<'PY'
import subprocess, sys, re
out = subprocess.run(["dumpe2fs", sys.argv[1]], capture_output=True, text=True).stdout
bs = int(re.search(r"Block size:\s+(\d+)", out).group(1))
count = int(re.search(r"Block count:\s+(\d+)", out).group(1))
free = set()
for m in re.finditer(r"^\s+Free blocks: (.*)$", out, re.M):
    for part in m.group(1).split(","):
        part = part.strip()
        if not part: continue
        a, _, b = part.partition("-")
        free.update(range(int(a), int(b or a) + 1))
runs, start = [], None
for b in range(count + 1):
    used = b < count and b not in free
    if used and start is None: start = b
    if not used and start is not None:
        runs.append((start, b - start)); start = None
with open(sys.argv[2], "w") as f:
    for s, n in runs: f.write("%d %d %d\n" % (bs, s, n))
PY
plain_read() {
  python3 - "$image" "$used_runs" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for line in open(sys.argv[2]):
    bs, s, n = map(int, line.split())
    off, left = s * bs, n * bs
    while left:
        k = min(left, 4 << 20)
        os.pread(fd, k, off)
        off += k; left -= k
PY
}

# measure_log (MEASURE_LOG set: every run's figures as a JSON line)
source "$here/measure.sh"
# Best of three: prints "wall cpu" in seconds.
measure() {
  local best_wall=999999 best_cpu=0
  for _ in 1 2 3; do
    rm -f "$work/out.img" "$work/pc.img"
    local t TIMEFORMAT="%R %U %S"
    t=$( { time "$@" >/dev/null 2>&1; } 2>&1 | tail -1)
    read -r wall user sys <<<"$t"
    measure_log wall="$wall" cpu="$(awk "BEGIN{printf \"%.6f\", $user + $sys}")" -- "$@"
    if awk "BEGIN{exit !($wall < $best_wall)}"; then
      best_wall=$wall
      best_cpu=$(awk "BEGIN{print $user + $sys}")
    fi
  done
  echo "$best_wall $best_cpu"
}

export -f plain_read
export image used_runs
read -r check_w check_c < <(measure "$orvik" check "$image")
[[ -z ${BENCH_BEFORE:-} ]] || read -r bcheck_w bcheck_c < <(measure "$BENCH_BEFORE" check "$image")
read -r fsck_w fsck_c < <(measure e2fsck -fn "$image")
read -r img_w img_c < <(measure "$orvik" image "$image" "$work/out.img")
[[ -z ${BENCH_BEFORE:-} ]] || read -r bimg_w bimg_c < <(measure "$BENCH_BEFORE" image "$image" "$work/out.img")
read -r pc_w pc_c < <(measure partclone.ext4 -q -c -a0 -s "$image" -O "$work/pc.img" -L "$work/pc.log")
read -r rd_w rd_c < <(measure bash -c plain_read)

printf "%-34s %10s %10s\n" command "wall s" "cpu s"
printf "%-34s %10s %10s\n" "orvik check" "$check_w" "$check_c"
printf "%-34s %10s %10s\n" "e2fsck -fn" "$fsck_w" "$fsck_c"
printf "%-34s %10s %10s\n" "orvik image" "$img_w" "$img_c"
printf "%-34s %10s %10s\n" "partclone.ext4 -c -a0" "$pc_w" "$pc_c"
printf "%-34s %10s %10s\n" "plain read of the used bytes" "$rd_w" "$rd_c"
if [[ -n ${BENCH_BEFORE:-} ]]; then
  printf "%-34s %10s %10s\n" "orvik check (before)" "$bcheck_w" "$bcheck_c"
  printf "%-34s %10s %10s\n" "orvik image (before)" "$bimg_w" "$bimg_c"
fi
awk -v a="$check_w" -v b="$fsck_w" -v c="$img_w" -v d="$rd_w" -v e="$img_c" -v f="$pc_c" 'BEGIN {
  printf "check / e2fsck wall: %.2f (target <= 1)\n", a / b
  printf "image / plain read wall: %.2f (target <= 2)\n", c / d
  printf "image / partclone cpu: %.2f (target <= 1)\n", e / (f > 0 ? f : 0.001)
}'
