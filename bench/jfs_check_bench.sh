#!/usr/bin/env bash
# Benchmark, run by hand: orvik check against fsck.jfs -n -f on a 4 GiB JFS volume holding 10^5
# files (100 directories of 1,000, written by the kernel in the virtual machine, tests/vm/jfs_guest.sh
# bulk), side by side in one run: wall and CPU time (user + system), bytes read and the free-block
# count each reports.
#
# Usage: bench/jfs_check_bench.sh [BUILD_DIR] [IMAGE]   (default: build; IMAGE: a volume filled
# before, reused as it is, else one is made and filled in a scratch folder)
# Each command runs five times on a warm page cache; the line shows the best wall time and that
# run's CPU time, the bytes it read (rchar) and its exit status.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
command -v fsck.jfs > /dev/null || { echo "jfsutils is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/jfs-check-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

image=${2:-}
if [[ -z $image ]]; then
  image=$work/bulk.img
  truncate -s 4G "$image"
  mkfs.jfs -q "$image" > /dev/null
  bash "$top/tests/vm/jfs_guest.sh" "$work/vm" "$image" bulk
fi
cat "$image" > /dev/null

block_size=$(jfs_tune -l "$image" | sed -n 's/^Block size: *\([0-9]*\).*/\1/p')
orvik_free=$("$orvik" info "$image" | sed -n 's/^free blocks: //p')
fsck_kib=$(fsck.jfs -n -f "$image" | sed -n 's/ *\([0-9]*\) kilobytes are available.*/\1/p')
echo "free blocks: orvik $orvik_free, fsck.jfs $((fsck_kib * 1024 / ${block_size:-4096})) ($fsck_kib KiB available)"
echo "files: $("$orvik" info "$image" | sed -n 's/^\(regular files\|files\): //p' | head -1)"

measure_cpu() {
  python3 - "$@" <<'PY'
import os, sys, time
argv = sys.argv[1:]
best = None
for _ in range(5):
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1); os.dup2(fd, 2)
        os.execvp(argv[0], argv)
    rchar = 0
    while True:
        try:
            with open("/proc/%d/io" % pid) as f:
                for line in f:
                    if line.startswith("rchar:"):
                        rchar = max(rchar, int(line.split()[1]))
        except OSError:
            pass
        done, status, usage = os.wait4(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.001)
    run = (time.monotonic() - start, usage.ru_utime + usage.ru_stime, rchar, os.waitstatus_to_exitcode(status))
    if best is None or run[0] < best[0]:
        best = run
print("%-32s %8.3f s %8.3f s %10.1f MiB  exit %d" % (" ".join(os.path.basename(a) for a in argv)[:32],
      best[0], best[1], best[2] / 1048576.0, best[3]))
PY
}

echo "command                              wall       CPU        read  exit"
measure_cpu "$orvik" check "$image"
measure_cpu fsck.jfs -n -f "$image"
