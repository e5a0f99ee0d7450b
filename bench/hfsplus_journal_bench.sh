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
# Usage: bench/hfsplus_journal_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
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

echo "command                                  wall     peak RSS        read  exit"
measure "$orvik" info "$image"
measure "$orvik" info "$replayed"
measure dd if="$image" of=/dev/null bs=1M skip=256 count=512
echo "command                                  wall        CPU      peak RSS     written  image holds"
measure_fresh "orvik replay (512 MiB journal)" "cp --sparse=always '$image' '$scratch'" \
  "'$orvik' info '$scratch'" "$orvik" replay "$scratch"
