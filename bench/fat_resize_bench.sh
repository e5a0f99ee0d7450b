#!/usr/bin/env bash
# Benchmark, run by hand: orvik resize and copy of a FAT32 volume against fatresize (and a plain dd copy of the
# volume as the floor of a copy), side by side in one run on copies of the same populated FAT32 volume
# (4 KiB clusters) in partition 1 of a disk image (fatresize needs a partition table).
#
# Usage: [FAT_BENCH_GIB=N] [FAT_BENCH_RUNS=N] [BENCH_BEFORE=OTHER_ORVIK] bench/fat_resize_bench.sh [BUILD_DIR]
# (default: build; a 4 GiB volume). With BENCH_BEFORE each orvik row is run by an earlier build too, on a fresh copy,
# in the same run. FAT_BENCH_RUNS: each orvik row that many times in turn (default once), each on a fresh copy.
# Rows: shrink to 60 %, grow to 2x, shrink by 1 % (the layout barely changes: few clusters move), copy to a second
# image. Each gives the wall time, the CPU time (user + system), the bytes written (the kernel's block-output count
# of the run, 512-byte units), the exit status and fsck.fat -n of the result.
# Packages: dosfstools, mtools, fdisk (sfdisk), fatresize.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
source "$here/measure.sh"  # measure_log; this script's own measure is below
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/fat-resize-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
gib=$((1 << 30))
size_gib=${FAT_BENCH_GIB:-4}
vol=$((size_gib * gib))
part_start=2048
part_sectors=$((vol / 512))
source=$work/source.img

# The fixture: partition 1 from sector 2048, FAT_BENCH_GIB GiB of FAT32, about 45 % full.
truncate -s $((3 * vol)) "$source"
printf 'label: dos\nstart=%d, size=%d, type=c\n' $part_start $part_sectors | sfdisk -q "$source"
mkfs.fat -F 32 -s 8 -i 2b6b4b9e -n BENCH --offset $part_start "$source" $((vol / 1024)) >/dev/null
python3 - "$work/tree" "$size_gib" <<'PY'
import os, random, sys
root, k = sys.argv[1], int(sys.argv[2])
rng = random.Random(20)
for d in range(40 * k):
    os.makedirs(f"{root}/folder {d}")
    for f in range(100):
        with open(f"{root}/folder {d}/file with a long name {f:03d}.bin", "wb") as out:
            out.write(rng.randbytes(rng.randrange(0, 64 << 10)))
for b in range(8 * k):
    with open(f"{root}/big{b}.bin", "wb") as out:
        for _ in range(40):
            out.write(rng.randbytes(1 << 20))
PY
mcopy -s -i "$source@@$((part_start * 512))" "$work/tree"/* ::/
rm -rf "$work/tree"

# fsck.fat -n of the volume at START of IMAGE (its size from its boot sector).
check() {
  local image=$1 start=$2
  python3 - "$image" "$start" "$work/check.img" <<'PY'
import struct, sys
image, start, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(image, "rb") as f:
    f.seek(start * 512)
    boot = f.read(512)
    small, = struct.unpack_from("<H", boot, 19)
    sectors = small or struct.unpack_from("<I", boot, 32)[0]
    f.seek(start * 512)
    with open(out, "wb") as o:
        left = sectors * 512
        while left:
            chunk = f.read(min(left, 8 << 20))
            if not chunk:
                break
            o.write(chunk)
            left -= len(chunk)
PY
  local out
  if out=$(fsck.fat -n "$work/check.img" 2>&1); then echo 0; else echo "1 ($(echo "$out" | sed -n 2p))"; fi
}

measure() {
  local name=$1 image=$2 start=$3
  shift 3
  local line
  line=$(python3 - "$name" "$work/last.run" "$@" <<'PY'
import os, sys, time
name, last, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
os.sync()
start = time.monotonic()
pid = os.fork()
if pid == 0:
    fd = os.open(os.devnull, os.O_WRONLY)
    os.dup2(fd, 1); os.dup2(fd, 2)
    os.execvp("sh", ["sh", "-c", argv[0]] + argv[1:])
_, status, usage = os.wait4(pid, 0)
wall = time.monotonic() - start
cpu = usage.ru_utime + usage.ru_stime
print("%-34s %8.3f s %8.3f s %9.1f MiB  exit %d" % (
    name, wall, cpu, usage.ru_oublock * 512 / 1048576.0, os.waitstatus_to_exitcode(status)))
with open(last, "w") as f:
    f.write("%.6f %.6f %d %d %d\n" % (wall, cpu, usage.ru_maxrss, usage.ru_oublock * 512, os.waitstatus_to_exitcode(status)))
PY
)
  local verdict w c k o e
  verdict=$(check "$image" "$start")
  echo "$line  fsck.fat $verdict"
  read -r w c k o e < "$work/last.run"
  measure_log name="$name" wall="$w" cpu="$c" peak="$k" written="$o" exit="$e" check="${verdict%% *}" -- sh -c "$@"
}

fresh() { cp --sparse=always "$source" "$1"; }
# The orvik resize of a fresh copy to SECTORS by this build and, with BENCH_BEFORE, by the earlier one.
resize_rows() {
  local name=$1 sectors=$2 program label
  local run
  for ((run = 0; run < ${FAT_BENCH_RUNS:-1}; ++run)); do
    for program in "$orvik" ${BENCH_BEFORE:+"$BENCH_BEFORE"}; do
      label=$name
      [[ $program == "$orvik" ]] || label="$name (before)"
      fresh "$work/a.img"
      measure "$label" "$work/a.img" $part_start '"$0" resize "$1" --start "$2" --size "$3" && sync' "$program" \
        "$work/a.img" $part_start "$sectors"
    done
  done
}
echo "run                                    wall       CPU        written"
resize_rows "orvik shrink to 60 %" $((part_sectors * 6 / 10))
fresh "$work/b.img"
measure "fatresize shrink to 60 %" "$work/b.img" $part_start \
  'fatresize -f -q -n 1 -s "$1" "$0" && sync' "$work/b.img" $((vol * 6 / 10))
resize_rows "orvik grow x2" $((part_sectors * 2))
fresh "$work/d.img"
printf 'label: dos\nstart=%d, size=%d, type=c\n' $part_start $((part_sectors * 2)) | sfdisk -q "$work/d.img"
measure "fatresize grow x2" "$work/d.img" $part_start 'fatresize -f -q -n 1 -s max "$0" && sync' "$work/d.img"
resize_rows "orvik shrink by 1 %" $((part_sectors * 99 / 100))
fresh "$work/f.img"
measure "fatresize shrink by 1 %" "$work/f.img" $part_start \
  'fatresize -f -q -n 1 -s "$1" "$0" && sync' "$work/f.img" $((vol * 99 / 100))
rm -f "$work"/[a-f].img
for ((run = 0; run < ${FAT_BENCH_RUNS:-1}; ++run)); do
  rm -f "$work/g.img"
  truncate -s $((vol * 3 / 2)) "$work/g.img"
  measure "orvik copy to another image" "$work/g.img" 0 \
    '"$0" copy "$1" "$2" --start "$3" --size "$4" && sync' "$orvik" "$source" "$work/g.img" $part_start $part_sectors
  if [[ -n ${BENCH_BEFORE:-} ]]; then
    rm -f "$work/g.img"
    truncate -s $((vol * 3 / 2)) "$work/g.img"
    measure "orvik copy to another image (before)" "$work/g.img" 0 \
      '"$0" copy "$1" "$2" --start "$3" --size "$4" && sync' "$BENCH_BEFORE" "$source" "$work/g.img" $part_start $part_sectors
  fi
done
measure "dd copy of the volume (floor)" "$work/h.img" 0 \
  'dd if="$0" of="$1" bs=4M skip="$2" count="$3" iflag=skip_bytes,count_bytes conv=sparse status=none && sync' \
  "$source" "$work/h.img" $((part_start * 512)) $((part_sectors * 512))
