#!/usr/bin/env bash
# Benchmark, run by hand: the JFS inline log replay side by side with jfsutils on one 8 GiB volume
# (log 32 MiB) that the virtual machine cut off mid-churn (tests/vm/jfs_guest.sh crash), as the
# kernel left it and with its whole log rewritten as committed transactions on every page
# (bench/jfs_replay_full_log.py: a full log, read back around the wrap to the sync point):
# orvik replay against fsck.jfs --replay_journal_only on twin copies (wall, CPU, bytes written, and
# the bytes read and written through the system calls in one more run, with the ratios of wall and
# CPU to the peer's), and orvik bitmap on the crashed volume (read through the replay in memory)
# against orvik check and orvik bitmap of the replayed one (both also search the least size a
# resize accepts, which the exported check and bitmap calls ask for). Given a second build (an older copy of
# the orvik program beside its libraries), each orvik row is measured for both builds in the same
# run, and the two replays must give byte-identical volumes. With valgrind, the user-space
# instructions of each replay are counted too.
#
# Usage: bench/jfs_replay_bench.sh [BUILD_DIR] [OLD_BUILD_DIR]   (default: build, none)
# Replays run on fresh twins three times (bench/measure.sh, measure_fresh), judged by
# fsck.jfs -n -f; reading commands three times (measure).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
old=${2:-}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
[[ -z $old || -x $old/orvik ]] || { echo "no orvik program in $old" >&2; exit 1; }
command -v fsck.jfs > /dev/null || { echo "jfsutils is needed" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/jfs-replay-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/measure.sh"

# The bytes a command reads and writes through system calls (its rchar and wchar, counted into the
# shell that waits for it), in KiB.
bytes_moved() {
  sh -c '"$@" > /dev/null 2>&1; sed -n "s/^[rw]char: //p" /proc/$$/io' sh "$@" | {
    read -r r && read -r w && echo "read $((r / 1024)) KiB, written $((w / 1024)) KiB"
  }
}

# The user-space instructions a command runs (callgrind: repeatable on a loaded machine).
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null | sed -n 's/.*refs: *//p'
}

crashed=$work/crashed.img full=$work/full.img copy=$work/copy.img copy_old=$work/copy_old.img
truncate -s 8G "$crashed"
mkfs.jfs -q "$crashed" > /dev/null
bash "$top/tests/vm/jfs_guest.sh" "$work/vm" "$crashed" crash
cp --sparse=always "$crashed" "$copy" && "$orvik" replay "$copy" > /dev/null
cp --sparse=always "$crashed" "$full"
python3 "$here/jfs_replay_full_log.py" "$full" "$copy"

builds=("$orvik")
[[ -n $old ]] && builds+=("$old/orvik")
label() { [[ $1 == "$orvik" ]] && echo new || echo old; }

for image in "$crashed" "$full"; do
  name=$(basename "$image" .img)
  cat "$image" > /dev/null
  echo "== $name"
  echo "command                                  wall        CPU      peak RSS     written  exit  check"
  twin="rm -f '$copy' && cp --sparse=always '$image' '$copy'"
  MEASURE_BEST=$work/peer.best measure_fresh "fsck.jfs --replay_journal_only" "$twin" "fsck.jfs -n -f '$copy'" \
    fsck.jfs --replay_journal_only "$copy"
  for program in "${builds[@]}"; do
    MEASURE_BEST=$work/$(label "$program").best measure_fresh "orvik replay ($name, $(label "$program"))" "$twin" \
      "fsck.jfs -n -f '$copy'" "$program" replay "$copy"
  done
  for program in "${builds[@]}"; do
    read -r peer_wall peer_cpu _ < "$work/peer.best"
    read -r wall cpu _ < "$work/$(label "$program").best"
    echo "ratio to the peer ($(label "$program")): wall $(python3 -c "print('%.2f' % ($wall / $peer_wall))")," \
      "CPU $(python3 -c "print('%.2f' % ($cpu / max($peer_cpu, 1e-6)))")"
  done
  for program in "${builds[@]}"; do
    rm -f "$copy" && cp --sparse=always "$image" "$copy"
    echo "orvik replay ($(label "$program")): $(bytes_moved "$program" replay "$copy")"
  done
  rm -f "$copy" && cp --sparse=always "$image" "$copy"
  echo "fsck.jfs --replay_journal_only: $(bytes_moved fsck.jfs --replay_journal_only "$copy")"
  if command -v valgrind > /dev/null; then
    for program in "${builds[@]}"; do
      rm -f "$copy" && cp --sparse=always "$image" "$copy"
      echo "orvik replay ($(label "$program")): $(instructions "$program" replay "$copy") instructions"
    done
  fi
  if [[ -n $old ]]; then
    rm -f "$copy" "$copy_old" && cp --sparse=always "$image" "$copy" && cp --sparse=always "$image" "$copy_old"
    "$orvik" replay "$copy" > /dev/null && "$old/orvik" replay "$copy_old" > /dev/null
    cmp -s "$copy" "$copy_old" && echo "new and old replays: byte-identical" || echo "new and old replays DIFFER"
    rm -f "$copy_old"
  fi
  echo "command                                  wall     peak RSS        read  exit"
  for program in "${builds[@]}"; do
    echo "-- $(label "$program")"
    measure "$program" bitmap "$image"
    rm -f "$copy" && cp --sparse=always "$image" "$copy" && "$program" replay "$copy" > /dev/null
    measure "$program" check "$copy"
    measure "$program" bitmap "$copy"
  done
done
