#!/usr/bin/env python3
# Fills the inline log of a crashed JFS volume (4096-byte blocks) for the replay benchmark: after
# the kernel's newest record, committed transactions (a redo of the root directory inode's first
# 128 bytes with the image REPLAYED holds there, then its commit) are written on, around the wrap,
# up to two pages before the page of the kernel's sync point, so the walk back to that sync point
# reads nearly every page of the log. The kernel's records and sync point stay; the volume after
# any replay equals REPLAYED. The log end and the sync point are taken from jfs_logdump.
#
# Usage: jfs_replay_full_log.py IMAGE REPLAYED
import os
import re
import struct
import subprocess
import sys
import tempfile

PAGE = 4096
DATA_START, DATA_END = 8, 4088
REDOPAGE, COMMIT, KIND_INODE, FILESET, IMAP_INODE = 0x0800, 0x8000, 0x0001, 16, 16


def u32(f, at):
    f.seek(at)
    return struct.unpack("<I", f.read(4))[0]


def main(image, replayed):
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(["jfs_logdump", os.path.abspath(image)], cwd=d, check=True, stdout=subprocess.DEVNULL)
        dump = open(os.path.join(d, "jfslog.dmp")).read()
    end = int(re.search(r"Logaddr= x ([0-9a-f]+)", dump).group(1), 16)
    sync = int(re.search(r"LOG_SYNCPT.*?sync = x ([0-9a-f]+)", dump, re.S).group(1), 16)
    with open(image, "r+b") as f, open(replayed, "rb") as r:
        bs = u32(f, 32768 + 16)
        assert bs == PAGE, "4096-byte blocks only"
        log = u32(f, 32768 + 76) * bs
        pages = u32(f, log + PAGE + 12)
        # The root directory inode (2) in the first extent of fileset IAG 0.
        imap = u32(f, 45056 + 16 * 512 + 224 + 32 + 12)
        root_page = u32(f, imap * bs + PAGE + 3072 + 4)
        r.seek(root_page * bs + 2 * 512)
        base = r.read(128) + struct.pack("<HH", 8, 1)  # line 8 (inode 2, quarter 0), one line
        last_page = sync // PAGE - 2
        assert last_page >= 2 and end // PAGE >= sync // PAGE, "the kernel's records must not wrap"
        page, offset = end // PAGE, end % PAGE
        f.seek(log + page * PAGE)
        sequence = struct.unpack("<i", f.read(4))[0]
        f.seek(log + page * PAGE)
        buf = bytearray(f.read(PAGE))
        eor = offset

        def flush():
            struct.pack_into("<ihh", buf, 0, sequence, 0, eor)
            struct.pack_into("<ihh", buf, DATA_END, sequence, 0, eor)
            f.seek(log + page * PAGE)
            f.write(buf)

        def put(data):
            nonlocal page, offset, buf, sequence, eor
            for b in data:
                if offset == DATA_END:
                    flush()
                    page = page + 1 if page + 1 < pages else 2
                    sequence += 1
                    offset, eor = DATA_START, DATA_START
                    buf = bytearray(PAGE)
                buf[offset] = b
                offset += 1

        def address():
            return page * PAGE + offset

        tid = 0x40000000
        transactions = 0
        record = len(base) + 36
        while True:
            # Stop while a whole transaction still ends before the last page's end.
            if page == last_page and offset + 2 * record + 36 > DATA_END:
                break
            tid += 1
            put(base)
            put(struct.pack("<IIHhIIIHHII", tid, 0, REDOPAGE, len(base), 0, FILESET, IMAP_INODE, KIND_INODE, 7,
                            4, root_page))
            redo = address()
            eor = offset
            put(struct.pack("<IIHhIIIIII", tid, redo, COMMIT, 0, 0, 0, 0, 0, 0, 0))
            eor = offset
            transactions += 1
        flush()
        print("%d transactions, log end page %d" % (transactions, page))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
