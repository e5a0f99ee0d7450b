#!/usr/bin/env bash
# Benchmark, run by hand: NTFS resize and copy with orvik against the peer tools, side by side in
# one run on one populated 1 GiB NTFS volume (20,000 files and 24 fragmented 14 MiB files):
#   shrink to 60 %    orvik resize            against  ntfsresize -f -s
#   grow x2           orvik resize            against  ntfsresize -f -s
#   copy              orvik copy loop to loop against  ntfsclone loop to loop
#   larger clusters   orvik resize --cluster-size 4096 of the same files on 512-byte clusters,
#                     against ntfsclone of that volume to a file as the reference for the time
#                     (no peer tool changes the cluster size), and orvik copy --cluster-size 4096
#                     of that volume to another image file
#
# Usage: [NTFS_BENCH_ROWS="resize copy clusters"] [BENCH_BEFORE=OTHER_ORVIK] bench/ntfs_resize_bench.sh [BUILD_DIR]
#   (default: build, every row; needs root for the ntfs-3g mount and the loop devices). With
#   BENCH_BEFORE each orvik row runs again with that earlier build right after it, on the same
#   input, and the last lines give the ratios after / before.
# Each row runs three times on a fresh input (bench/measure.sh, measure_fresh) and gives the best
# wall time, its CPU time (user + system), peak memory, the bytes written (the kernel's
# block-output count of the run), the exit status and the worst ntfsfix -n status of the results.
# Each timed command ends with an fsync of what it wrote, so the times include the flush. The
# last lines give the ratios orvik / peer (the shrink's target: at most 0.5 of the wall time),
# and for the larger clusters the bytes in use and the bytes written as a multiple of them (a
# rewrite of every used cluster writes each once: 1.00; groups already in place stay there).
set -euo pipefail
bench_name=ntfs-resize-bench
ntfs_bench_image=0
source "$(dirname "$0")/ntfs_bench_image.sh" "$@"

rows=${NTFS_BENCH_ROWS:-resize copy clusters}
has() { [[ " $rows " == *" $1 "* ]]; }
sectors=$(( (1 << 30) / 512 ))
shrunk=$(( sectors * 6 / 10 ))
if has resize || has copy; then ntfs_bench_make "$image" 1G 4096 resize; fi
if has clusters; then ntfs_bench_make "$work/small-clusters.img" 1G 512 resize; fi

# row KEY NAME PREPARE CHECK ARGV...: one measure_fresh line, its best run kept as $work/KEY.
row() {
  local key=$1
  shift
  MEASURE_BEST=$work/$key.best measure_fresh "$@"
}
fresh() { echo "cp --sparse=always '$1' '$2'${3:+ && truncate -s $3 '$2'}"; }
# ntfsfix -n of the volume in FILE, the file first cut to the volume's SIZE in bytes (the place of
# the backup boot sector, which readers look for in the last sector).
fix_check() { echo "${2:+truncate -s $2 '$1' && }ntfsfix -n '$1'"; }
resize() { echo 'f=$1 n=$2; shift 2; "$0" resize "$f" --size "$n" "$@" && sync "$f"'; }
ntfsresize_to() { echo 'ntfsresize -f -f -s "$1" "$0" && sync "$0"'; }

echo "run                                    wall        CPU      peak RSS     written"
if has resize; then
  run=$work/run.img
  row shrink "orvik resize to 60 %" "$(fresh "$image" "$run")" "$(fix_check "$run" $((shrunk * 512)))" \
    sh -c "$(resize)" "$orvik" "$run" $shrunk
  if [[ -n ${BENCH_BEFORE:-} ]]; then
    row shrink-before "before: orvik resize to 60 %" "$(fresh "$image" "$run")" "$(fix_check "$run" $((shrunk * 512)))" \
      sh -c "$(resize)" "$BENCH_BEFORE" "$run" $shrunk
  fi
  row shrink-peer "ntfsresize -f -s to 60 %" "$(fresh "$image" "$run")" "$(fix_check "$run" $((shrunk * 512)))" \
    sh -c "$(ntfsresize_to)" "$run" $((shrunk * 512))
  row grow "orvik resize x2" "$(fresh "$image" "$run" 2G)" "$(fix_check "$run")" \
    sh -c "$(resize)" "$orvik" "$run" $((sectors * 2))
  if [[ -n ${BENCH_BEFORE:-} ]]; then
    row grow-before "before: orvik resize x2" "$(fresh "$image" "$run" 2G)" "$(fix_check "$run")" \
      sh -c "$(resize)" "$BENCH_BEFORE" "$run" $((sectors * 2))
  fi
  row grow-peer "ntfsresize -f -s x2" "$(fresh "$image" "$run" 2G)" "$(fix_check "$run")" \
    sh -c "$(ntfsresize_to)" "$run" $((sectors * 2 * 512))
  rm -f "$run"
fi

if has copy; then
  # Between two loop devices, the target over a sparse 1 GiB file emptied (discarded) before
  # every run.
  truncate -s 1G "$work/target.img"
  src_loop=$(losetup -f --show "$image"); loops+=("$src_loop")
  dst_loop=$(losetup -f --show "$work/target.img"); loops+=("$dst_loop")
  row copy "orvik copy loop to loop" "blkdiscard -f '$dst_loop' 2>/dev/null" "$(fix_check "$dst_loop")" \
    sh -c '"$0" copy "$1" "$2" && sync "$2"' "$orvik" "$src_loop" "$dst_loop"
  if [[ -n ${BENCH_BEFORE:-} ]]; then
    row copy-before "before: orvik copy loop to loop" "blkdiscard -f '$dst_loop' 2>/dev/null" "$(fix_check "$dst_loop")" \
      sh -c '"$0" copy "$1" "$2" && sync "$2"' "$BENCH_BEFORE" "$src_loop" "$dst_loop"
  fi
  row copy-peer "ntfsclone loop to loop" "blkdiscard -f '$dst_loop' 2>/dev/null" "$(fix_check "$dst_loop")" \
    sh -c 'ntfsclone -f --overwrite "$1" "$0" && sync "$1"' "$src_loop" "$dst_loop"
fi

if has clusters; then
  small=$work/small-clusters.img
  run=$work/run.img
  row clusters "orvik resize --cluster-size 4096" "$(fresh "$small" "$run")" "$(fix_check "$run")" \
    sh -c "$(resize)" "$orvik" "$run" $sectors --cluster-size 4096
  if [[ -n ${BENCH_BEFORE:-} ]]; then
    row clusters-before "before: orvik resize --cluster-size 4096" "$(fresh "$small" "$run")" "$(fix_check "$run")" \
      sh -c "$(resize)" "$BENCH_BEFORE" "$run" $sectors --cluster-size 4096
  fi
  row clusters-peer "ntfsclone to a file (reference)" "rm -f '$work/clone.img'" "$(fix_check "$work/clone.img")" \
    sh -c 'ntfsclone -f --overwrite "$1" "$0" && sync "$1"' "$small" "$work/clone.img"
  # The same change as a copy to another image file (two disks: the writes go on a worker).
  copy_to() { echo '"$0" copy "$1" "$2" --cluster-size 4096 && sync "$2"'; }
  row clusters-copy "orvik copy --cluster-size 4096" "rm -f '$work/clone.img' && truncate -s 1G '$work/clone.img'" \
    "$(fix_check "$work/clone.img")" sh -c "$(copy_to)" "$orvik" "$small" "$work/clone.img"
  if [[ -n ${BENCH_BEFORE:-} ]]; then
    row clusters-copy-before "before: orvik copy --cluster-size 4096" \
      "rm -f '$work/clone.img' && truncate -s 1G '$work/clone.img'" "$(fix_check "$work/clone.img")" \
      sh -c "$(copy_to)" "$BENCH_BEFORE" "$small" "$work/clone.img"
  fi
  rm -f "$run" "$work/clone.img"
  # Bytes in use: the used clusters of the source, from ntfsresize's report.
  ntfsresize -i -f -P "$small" >"$work/small.info" 2>&1 || true
fi

python3 - "$work" <<'EOF'
import os, re, sys
work = sys.argv[1]
def best(key):
    try:
        return [float(v) for v in open(os.path.join(work, key + ".best")).read().split()]
    except OSError:
        return None
def ratio(a, b):
    return "%6.2f" % (a / b) if b > 0 else "     -"
print("ratios orvik / peer                    wall     CPU  written")
for key, name, target in (("shrink", "shrink to 60 %", "  (target: wall <= 0.5)"), ("grow", "grow x2", ""),
                          ("copy", "copy loop to loop", ""), ("clusters", "larger clusters / ntfsclone", "")):
    a, b = best(key), best(key + "-peer")
    if a and b:
        print("%-34s %s  %s  %s%s" % (name, ratio(a[0], b[0]), ratio(a[1], b[1]), ratio(a[3], b[3]), target))
for key, name in (("shrink", "shrink to 60 %"), ("grow", "grow x2"), ("copy", "copy loop to loop"),
                  ("clusters", "larger clusters"), ("clusters-copy", "larger clusters copy")):
    a, b = best(key), best(key + "-before")
    if a and b:
        print("after / before: %-19s %s  %s  %s" % (name, ratio(a[0], b[0]), ratio(a[1], b[1]), ratio(a[3], b[3])))
info = os.path.join(work, "small.info")
c = best("clusters")
if c and os.path.exists(info):
    text = open(info).read()
    m = re.search(r"Space in use\s*:\s*\d+ MB \((\d+(?:\.\d+)?)%\)", text)
    size = re.search(r"Current volume size\s*:\s*(\d+) bytes", text)
    used = int(float(m.group(1)) / 100 * int(size.group(1))) if m and size else 0
    print("larger clusters: bytes in use %.1f MiB; orvik wrote %.1f MiB: %s x the bytes in use"
          % (used / 1048576.0, c[3] / 1048576.0, ratio(c[3], used).strip()))
EOF
