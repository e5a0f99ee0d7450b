#!/usr/bin/env bash
# Benchmark, run by hand: orvik format ext4 against mke2fs -t ext4 of the same geometry on a
# 16 GiB sparse image (4 KiB blocks, 8192 bytes per inode, 256-byte inodes, 32 MiB journal).
#
# Usage: bench/ext_format_bench.sh [BUILD_DIR]   (default: build)
# Each command runs three times on a fresh sparse image; the table gives the best wall time, its
# peak resident memory, the bytes it wrote (the kernel's block-output count of the run, 512-byte
# units) and the bytes the image holds afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ext-format-bench.XXXXXX")
image=$work/bench.img
trap 'rm -rf "$work"' EXIT

measure() {
  python3 - "$image" "$@" <<'PY'
import os, subprocess, sys, time
image, argv = sys.argv[1], sys.argv[2:]
best = None
for _ in range(3):
    if os.path.exists(image):
        os.unlink(image)
    with open(image, "wb") as f:
        f.truncate(16 << 30)
    os.sync()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1); os.dup2(fd, 2)
        os.execvp(argv[0], argv)
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    held = os.stat(image).st_blocks * 512
    run = (wall, usage.ru_maxrss, usage.ru_oublock * 512, held, os.waitstatus_to_exitcode(status))
    if best is None or run[0] < best[0]:
        best = run
check = subprocess.run(["e2fsck", "-fn", image], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
print("%-40s %8.3f s %8d KiB %9.1f MiB %9.1f MiB  exit %d  e2fsck %d" % (
    " ".join(os.path.basename(a) for a in argv)[:40], best[0], best[1], best[2] / 1048576.0,
    best[3] / 1048576.0, best[4], check))
PY
}

echo "command                                      wall     peak RSS     written  image holds"
measure "$orvik" format ext4 "$image" --block-size 4096 --bytes-per-inode 8192
measure mke2fs -q -F -t ext4 -b 4096 -i 8192 -I 256 -J size=32 \
  -O ^metadata_csum,^metadata_csum_seed,^orphan_file -E lazy_itable_init=0,lazy_journal_init=0 "$image"
