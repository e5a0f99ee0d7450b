#!/usr/bin/env bash
# Benchmark, run by hand: the cost of reading an HFS+ volume through its journal. On a 1 GiB volume
# of our own format (a guest-filled one comes with the virtual-machine fill) a journal of 512 MiB
# full of small transactions is synthesized (each rewrites block 0, the catalog's first leaf and
# the allocation file's first block; only the block lists carry checksums). Then, side by side:
#   orvik info on the journaled image (building the map and reading the catalog through it)
#     against orvik info on a replayed copy;
#   orvik replay (a dry walk, then the writing walk) against dd reading the journal's bytes once.
# Target: the read-through adds at most the time of reading the journal once.
#
# Measured (release build, 15 processors with a load of 17-39 from other work; best of three per
# line; "before" the serial walk: 4 KiB reads and each block's checksum compared in turn; "after"
# the map walk reading the ring in large pieces with the checksums compared on four workers,
# four blocks side by side each). Extra = info journaled - info replayed:
#   run   info before   info after   replayed   dd      extra before/dd   extra after/dd
#   1     0.535 s       0.146 s      0.010 s    0.117   4.5               1.16
#   2     0.551 s       0.160 s      0.006 s    0.097   5.6               1.59
#   3     0.498 s       0.139 s      0.008 s    0.073   6.7               1.79
#   4     0.652 s       0.248 s      0.010 s    0.103   6.2               2.31
#   replay 0.82-0.92 s before, 0.50-0.68 s after.
# What bounds it: with the checksums skipped the walk takes 0.11-0.13 s (dd's pace); the reading
# thread spends 0.13-0.14 s of system time copying 512 MiB out of the page cache and is preempted
# 100-200 times per run on this loaded machine, while the checksum (a serial chain through every
# byte, 0.2 s of processor time for 402 MB even four at a time) runs beside it.
#
# Usage: bench/hfsplus_journal_bench.sh [BUILD_DIR [BEFORE_DIR]]   (default: build)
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

truncate -s $((1 << 30)) "$image"
"$orvik" format hfsplus "$image" --label bench > /dev/null

# The journal: 512 MiB from byte 256 MiB (free space of the new volume), written from the journal
# format's tables (info block big-endian; header, block lists and block infos little-endian).
python3 - "$image" <<'PY'
import struct, sys
path = sys.argv[1]
SS, BLHDR, OFFSET, SIZE = 512, 4096, 256 << 20, 512 << 20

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
    f.seek(catalog * bs)
    tree = f.read(struct.unpack(">I", vh[272 + 12:272 + 16])[0] * bs)
    at = tree.find(struct.pack(">IH", 2, 8) + ".journal".encode("utf-16-be")) - 2
    assert at >= 0 and tree[at + 24:at + 26] == b"\0\2", "no .journal record"
    fork = catalog * bs + at + 24 + 88
    f.seek(fork)
    f.write(struct.pack(">QII", SIZE, 0, SIZE // bs) + struct.pack(">II", OFFSET // bs, SIZE // bs) + b"\0" * 56)

    def mark(start, count, used):
        for block in range(start, start + count):
            f.seek(allocation * bs + block // 8); byte, = f.read(1)
            bit = 0x80 >> (block % 8)
            f.seek(-1, 1); f.write(bytes([(byte | bit) if used else (byte & ~bit)]))
    mark(old_start, old_count, False)
    mark(OFFSET // bs, SIZE // bs, True)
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
    print("journal: %d transactions of %d bytes" % (count, len(transaction)))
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
measure dd if="$image" of=/dev/null bs=1M skip=256 count=512
echo "build   command                                  wall        CPU      peak RSS     written  image holds"
for run in "${runs[@]}"; do
  printf '%-7s ' "${run%%:*}"
  measure_fresh "orvik replay (512 MiB journal)" "cp --sparse=always '$image' '$scratch'" \
    "$(orvik_of "$run") info '$scratch'" $(orvik_of "$run") replay "$scratch"
done
