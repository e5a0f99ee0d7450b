#!/usr/bin/env bash
# Benchmark, run by hand: orvik resize and copy of an Ext volume against resize2fs (and against
# partclone.ext4 followed by resize2fs for the copy, when partclone is installed), side by side
# in one run on copies of the same populated 1 GiB ext4 image (4 KiB blocks).
#
# Usage: bench/ext_resize_bench.sh [BUILD_DIR]   (default: build)
# Rows: shrink to 60 %, grow to 2x in place, copy to a second image of 1.5x. Each gives the wall
# time, the CPU time (user + system), the bytes written (the kernel's block-output count of the
# run, 512-byte units) and e2fsck -fn of the result.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ext-resize-bench.XXXXXX")
mnt=$work/mnt
trap 'umount "$mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
source=$work/source.img
gib=$((1 << 30))

# The fixture: 1 GiB ext4, about 45 % full with files of fixed sizes and contents.
truncate -s $gib "$source"
mke2fs -q -F -t ext4 -b 4096 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -E lazy_itable_init=0 \
  -U 2b6b4b9e-6f0c-4c7e-9d1a-0a1b2c3d4e5f "$source"
mkdir -p "$mnt"
mount -o loop "$source" "$mnt"
python3 - "$mnt" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20)
for d in range(40):
    os.makedirs(f"{root}/d{d}")
    for f in range(100):
        with open(f"{root}/d{d}/f{f}", "wb") as out:
            out.write(rng.randbytes(rng.randrange(0, 64 << 10)))
for b in range(8):
    with open(f"{root}/big{b}", "wb") as out:
        for _ in range(40):
            out.write(rng.randbytes(1 << 20))
PY
umount "$mnt"

measure() {
  local name=$1 image=$2
  shift 2
  python3 - "$name" "$image" "$@" <<'PY'
import os, subprocess, sys, time
name, image, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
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
check = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
print("%-34s %8.3f s %8.3f s %9.1f MiB  exit %d  e2fsck %d" % (
    name, wall, cpu, usage.ru_oublock * 512 / 1048576.0, os.waitstatus_to_exitcode(status), check))
PY
}

fresh() { cp --sparse=always "$source" "$1"; }
sectors=$((gib / 512))
echo "run                                    wall       CPU        written"
fresh "$work/a.img"; measure "orvik resize to 60 %" "$work/a.img" \
  '"$0" resize "$1" --size "$2" && sync' "$orvik" "$work/a.img" $((sectors * 6 / 10))
fresh "$work/b.img"; measure "resize2fs to 60 %" "$work/b.img" \
  'resize2fs -f "$0" "$1"s && truncate -s "$2" "$0" && sync' "$work/b.img" $((sectors * 6 / 10)) $((gib * 6 / 10))
fresh "$work/c.img"; truncate -s $((2 * gib)) "$work/c.img"
measure "orvik grow x2" "$work/c.img" '"$0" resize "$1" --size "$2" && sync' "$orvik" "$work/c.img" $((2 * sectors))
fresh "$work/d.img"; truncate -s $((2 * gib)) "$work/d.img"
measure "resize2fs grow x2" "$work/d.img" 'resize2fs -f "$0" && sync' "$work/d.img"
truncate -s $((gib * 3 / 2)) "$work/e.img"
measure "orvik copy to 1.5x" "$work/e.img" '"$0" copy "$1" "$2" && sync' "$orvik" "$source" "$work/e.img"
if command -v partclone.ext4 >/dev/null; then
  truncate -s $((gib * 3 / 2)) "$work/f.img"
  measure "partclone.ext4 + resize2fs" "$work/f.img" \
    'partclone.ext4 -q -b -s "$0" -O "$1" && resize2fs -f "$1" && sync' "$source" "$work/f.img"
fi
