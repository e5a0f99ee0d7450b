#!/usr/bin/env bash
# Benchmark, run by hand: the JFS inline log replay side by side with jfsutils on one 8 GiB volume
# (log 32 MiB) that the virtual machine cut off mid-churn (tests/vm/jfs_guest.sh crash), as the
# kernel left it and with its whole log rewritten as committed transactions on every page
# (bench/jfs_replay_full_log.py: a full log, read back around the wrap to the sync point):
# orvik replay against fsck.jfs --replay_journal_only on twin copies (wall, CPU, bytes written, and
# the bytes read in one more run), and orvik bitmap on the crashed volume (read through the replay
# in memory) against orvik check and orvik bitmap of the replayed one.
#
# Usage: bench/jfs_replay_bench.sh [BUILD_DIR]   (default: build)
# Replays run on fresh twins three times (bench/measure.sh, measure_fresh), judged by
# fsck.jfs -n -f; reading commands three times (measure).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
command -v fsck.jfs > /dev/null || { echo "jfsutils is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/jfs-replay-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/measure.sh"

# The bytes a command reads (its rchar, counted into the shell that waits for it).
bytes_read() {
  sh -c '"$@" > /dev/null 2>&1; sed -n "s/^rchar: //p" /proc/$$/io' sh "$@"
}

crashed=$work/crashed.img full=$work/full.img copy=$work/copy.img
truncate -s 8G "$crashed"
mkfs.jfs -q "$crashed" > /dev/null
bash "$top/tests/vm/jfs_guest.sh" "$work/vm" "$crashed" crash
cp --sparse=always "$crashed" "$copy" && "$orvik" replay "$copy" > /dev/null
cp --sparse=always "$crashed" "$full"
python3 "$here/jfs_replay_full_log.py" "$full" "$copy"

for image in "$crashed" "$full"; do
  name=$(basename "$image" .img)
  cat "$image" > /dev/null
  echo "== $name"
  echo "command                                  wall        CPU      peak RSS     written  exit  check"
  twin="rm -f '$copy' && cp --sparse=always '$image' '$copy'"
  measure_fresh "orvik replay ($name)" "$twin" "fsck.jfs -n -f '$copy'" "$orvik" replay "$copy"
  measure_fresh "fsck.jfs --replay_journal_only" "$twin" "fsck.jfs -n -f '$copy'" fsck.jfs --replay_journal_only "$copy"
  rm -f "$copy" && cp --sparse=always "$image" "$copy"
  echo "read: orvik replay $(( $(bytes_read "$orvik" replay "$copy") / 1024 )) KiB"
  rm -f "$copy" && cp --sparse=always "$image" "$copy"
  echo "read: fsck.jfs --replay_journal_only $(( $(bytes_read fsck.jfs --replay_journal_only "$copy") / 1024 )) KiB"
  echo "command                                  wall     peak RSS        read  exit"
  measure "$orvik" bitmap "$image"
  rm -f "$copy" && cp --sparse=always "$image" "$copy" && "$orvik" replay "$copy" > /dev/null
  measure "$orvik" check "$copy"
  measure "$orvik" bitmap "$copy"
done
