#!/usr/bin/env bash
# Benchmark, run by hand: the cost of reading an HFS+ volume through its journal. On a 1 GiB volume
# of our own format (empty, or guest-filled with HFS_BENCH_GUEST) a journal of 512 MiB
# full of small transactions is synthesized (each rewrites block 0, the catalog's first leaf and
# the allocation file's first block; only the block lists carry checksums). Then, side by side:
#   orvik info on the journaled image (building the map and reading the catalog through it)
#     against orvik info on a replayed copy;
#   orvik replay (a dry walk, then the writing walk) against dd reading the journal's bytes once.
# Target: the read-through adds at most the time of reading the journal once.
#
# Measured (release build, 15 processors, quiet machine; "before" the walk read the ring on its own
# thread, "after" the next six pieces are read ahead on three threads of the walk's own, so copying
# them out of the page cache is shared out too). Extra = info journaled - info replayed:
#   run   info before   info after   replayed   dd      extra before/dd   extra after/dd
#   1     0.158 s       0.076 s      0.007 s    0.082   1.84              0.84
#   2     0.163 s       0.071 s      0.008 s    0.076   2.04              0.83
#   3     0.160 s       0.077 s      0.007 s    0.083   1.84              0.84
#   replay 0.425-0.453 s before, 0.407-0.429 s after; peak memory 11-12 MiB before, 35-37 MiB after
#   (the pieces read ahead and waiting for their checksums, bounded whatever the journal's size).
#   On the guest-filled volume (HFS_BENCH_GUEST=1, 20,029 files): info 0.147 s before, 0.072 s after,
#   replayed 0.008 s, dd 0.080 s (extra/dd 1.74 before, 0.80 after).
# Earlier, on a machine with a load of 17-39, the serial walk of 4 KiB reads had taken 0.50-0.65 s.
#
# Usage: bench/hfsplus_journal_bench.sh [BUILD_DIR [BEFORE_DIR]]   (default: build)
#   HFS_BENCH_GUEST=1: the volume is guest-filled first, as in bench/hfsplus_check_bench.sh (it
#   needs BUILD_DIR/test_vm; HFS_BENCH_FILES small files, default 20000).
#   BEFORE_DIR: another build's orvik with its libraries copied beside it (cp -a BUILD/orvik
#   BUILD/lib*.so* DIR), measured in the same run on the same images, for figures before and after
#   a change.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
before=${2:-}
[[ -z $before || -x $before/orvik ]] || { echo "no orvik in $before" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/hfsplus-journal-bench.XXXXXX")
image=$work/journaled.img
replayed=$work/replayed.img
scratch=$work/scratch.img
trap 'rm -rf "$work"' EXIT

source "$here/measure.sh"

if [[ -n ${HFS_BENCH_GUEST:-} ]]; then
  # The guest-filled volume of bench/hfsplus_check_bench.sh (HFS_BENCH_FILES small files).
  [[ -x $build/test_vm ]] || { echo "build $build/test_vm first" >&2; exit 1; }
  if ! ORVIK_HFS_VM_BYTES=$((1 << 30)) ORVIK_HFS_VM_FILES=${HFS_BENCH_FILES:-20000} ORVIK_HFS_VM_KEEP=$work \
      ORVIK_HFS_VM_FILL_ONLY=1 "$build/test_vm" --gtest_filter='HfsPlusVm.*' > "$work/vm.log" 2>&1; then
    tail -30 "$work/vm.log" >&2
    exit 1
  fi
  mv "$work/hfsplus.img" "$image"
  "$orvik" info "$image" | grep -E "used blocks|files|directories"
else
  truncate -s $((1 << 30)) "$image"
  "$orvik" format hfsplus "$image" --label bench > /dev/null
fi

# The journal: 512 MiB in the first free run that holds it (from byte 256 MiB on a new volume),
# written from the journal format's tables (info block big-endian; header, block lists and block
# infos little-endian).
python3 - "$image" "$work/journal_mib" <<'PY'
import struct, sys
path = sys.argv[1]
SS, BLHDR, SIZE = 512, 4096, 512 << 20

def checksum(b):
    c = 0
    for x in b:
        c = ((c << 8) ^ (c + x)) & 0xFFFFFFFF
    return (~c) & 0xFFFFFFFF

with open(path, "r+b") as f:
    f.seek(1024); vh = f.read(512)
    bs, = struct.unpack(">I", vh[40:44]); jib, = struct.unpack(">I", vh[12:16])
    catalog, = struct.unpack(">I", vh[272 + 16:272 + 20]); allocation, = struct.unpack(">I", vh[112 + 16:112 + 20])
    # The volume must stay consistent with a journal of this size at this place: the .journal
    # file's data fork, the allocation bits of the old and the new place, both headers' free
    # counts. Done before the transaction's blocks are read, so a replay writes them back as they are.
    f.seek(jib * bs); old = f.read(52)
    old_start = struct.unpack(">Q", old[36:44])[0] // bs
    old_count = struct.unpack(">Q", old[44:52])[0] // bs
    # The allocation file's bitmap (its first extent holds it on volumes of this size).
    total, = struct.unpack(">I", vh[44:48])
    f.seek(allocation * bs); bitmap = bytearray(f.read((total + 7) // 8))
    def used(block):
        return bitmap[block // 8] & (0x80 >> (block % 8)) != 0
    def mark(start, count, value):
        for block in range(start, start + count):
            if value: bitmap[block // 8] |= 0x80 >> (block % 8)
            else: bitmap[block // 8] &= ~(0x80 >> (block % 8)) & 0xFF
    # The first run of free blocks (or blocks of the old journal) long enough, from 256 MiB on.
    mark(old_start, old_count, False)
    start, run = None, 0
    for block in range((256 << 20) // bs, total - 2):
        run = 0 if used(block) else run + 1
        if run == SIZE // bs:
            start = block + 1 - run
            break
    assert start is not None, "no free run of 512 MiB"
    OFFSET = start * bs
    mark(start, SIZE // bs, True)
    f.seek(allocation * bs); f.write(bytes(bitmap))
    # The .journal record: in the catalog's first extent, at the root (parent 2).
    f.seek(catalog * bs)
    tree = f.read(struct.unpack(">I", vh[272 + 20:272 + 24])[0] * bs)
    at = tree.find(struct.pack(">IH", 2, 8) + ".journal".encode("utf-16-be")) - 2
    assert at >= 0 and tree[at + 24:at + 26] == b"\0\2", "no .journal record"
    f.seek(catalog * bs + at + 24 + 88)
    f.write(struct.pack(">QII", SIZE, 0, SIZE // bs) + struct.pack(">II", start, SIZE // bs) + b"\0" * 56)
    f.seek(0, 2); end_of_image = f.tell()
    for header in (1024, end_of_image - 1024):
        f.seek(header + 48); free, = struct.unpack(">I", f.read(4))
        f.seek(header + 48); f.write(struct.pack(">I", free + old_count - SIZE // bs))
    f.seek(1024); vh = f.read(512)

    f.seek(catalog * bs + 14 + 18); node, = struct.unpack(">H", f.read(2))
    targets = [0, (catalog * bs + node) // SS, allocation * bs // SS]
    blocks = []
    for t in targets:
        f.seek(t * SS); blocks.append(f.read(4096))
    infos = b"".join(struct.pack("<QII", t, len(d), checksum(d)) for t, d in zip(targets, blocks))
    used = BLHDR + sum(len(d) for d in blocks)
    head = struct.pack("<HHIII", BLHDR // 16 - 1, len(blocks) + 1, used, 0, 1) + b"\0" * 16
    list_ = bytearray(head + infos + b"\0" * (BLHDR - len(head) - len(infos)))
    struct.pack_into("<I", list_, 8, checksum(bytes(list_[:32])))
    transaction = bytes(list_) + b"".join(blocks)
    count = (SIZE - SS - 1) // len(transaction)
    f.seek(OFFSET + SS)
    for _ in range(count):
        f.write(transaction)
    end = SS + count * len(transaction)
    header = bytearray(struct.pack("<IIQQQIII", 0x4A4E4C78, 0x12345678, SS, end, SIZE, BLHDR, 0, SS))
    struct.pack_into("<I", header, 36, checksum(bytes(header)))
    f.seek(OFFSET); f.write(bytes(header) + b"\0" * (SS - len(header)))
    info = struct.pack(">I", 1) + b"\0" * 32 + struct.pack(">QQ", OFFSET, SIZE)
    f.seek(jib * bs); f.write(info)
    print("journal: %d transactions of %d bytes at byte %d" % (count, len(transaction), OFFSET))
    with open(sys.argv[2], "w") as out:
        out.write("%d\n" % (OFFSET >> 20))
PY
cp --sparse=always "$image" "$replayed"
"$orvik" replay "$replayed"

# Each orvik line is labelled with the build it comes from.
runs=("after:$orvik")
[[ -n $before ]] && runs=("before:$before/orvik" "${runs[@]}")
orvik_of() { [[ $1 == before:* ]] && echo env "LD_LIBRARY_PATH=$before" "${1#*:}" || echo "${1#*:}"; }

echo "build   command                                  wall     peak RSS        read  exit"
for run in "${runs[@]}"; do
  for target in "$image" "$replayed"; do
    printf '%-7s ' "${run%%:*}"
    measure $(orvik_of "$run") info "$target"
  done
done
printf '%-7s ' peer
measure dd if="$image" of=/dev/null bs=1M skip="$(cat "$work/journal_mib")" count=512
echo "build   command                                  wall        CPU      peak RSS     written  image holds"
for run in "${runs[@]}"; do
  printf '%-7s ' "${run%%:*}"
  measure_fresh "orvik replay (512 MiB journal)" "cp --sparse=always '$image' '$scratch'" \
    "$(orvik_of "$run") info '$scratch'" $(orvik_of "$run") replay "$scratch"
done
