#!/usr/bin/env bash
# Builds the library and shows what it does on this machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bash "$here/setup.sh"
build=${ORVIK_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target orvik_cli >/dev/null
orvik=$build/orvik
echo "== library"
"$orvik" version
echo "== message catalogue (inside liborvik.so)"
echo "entry 135: $("$orvik" message 135)"
echo "entry 26:  $("$orvik" message 26)"
echo "== file-system engine: list, check, image and shrink small populated volumes"
demo_dir=$(mktemp -d)
trap 'rm -rf "$demo_dir"' EXIT
# The same few files on every volume (fixed contents).
mkdir -p "$demo_dir/tree/docs"
head -c 3000000 /dev/zero | tr '\0' 'a' >"$demo_dir/tree/big.txt"
for i in 1 2 3 4 5; do echo "note $i" >"$demo_dir/tree/docs/note$i.txt"; done
files=("$demo_dir/tree/big.txt" "$demo_dir"/tree/docs/note*.txt)
make_volume() {  # FAMILY IMAGE
  truncate -s 64M "$2"
  case $1 in
    ext4) mke2fs -q -F -t ext4 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -L demo -d "$demo_dir/tree" "$2" ;;
    fat32) mkfs.fat -F 32 -n DEMO "$2" >/dev/null && mcopy -s -i "$2" "$demo_dir/tree/big.txt" "$demo_dir/tree/docs" ::/ ;;
    ntfs) mkntfs -q -F -f -L demo "$2" >/dev/null 2>&1 && for f in "${files[@]}"; do ntfscp -f "$2" "$f" "${f##*/}"; done ;;
  esac
}
peer_check() {  # FAMILY IMAGE: the family's own checker, read-only
  case $1 in
    ext4) e2fsck -fn "$2" >/dev/null 2>&1 ;;
    fat32) fsck.fat -n "$2" >/dev/null 2>&1 ;;
    ntfs) ntfsfix -n "$2" >/dev/null 2>&1 ;;
  esac && echo "accepted by the peer checker" || echo "REJECTED by the peer checker"
}
for family in ext4 fat32 ntfs; do
  image=$demo_dir/$family.img copy=$demo_dir/$family-image.img
  make_volume "$family" "$image"
  echo "-- $family: $("$orvik" detect "$image" | head -1)"
  echo "   list:   $("$orvik" list "$image" | wc -l) entries, e.g. $("$orvik" list "$image" | grep -m1 big || true)"
  echo "   check:  $("$orvik" check "$image" 2>&1 | head -1)"
  if "$orvik" image "$image" "$copy" 2>/dev/null; then
    echo "   image:  $(du -k "$copy" | cut -f1) KiB on disk of $(($(stat -c %s "$copy") / 1024)) KiB; $(peer_check "$family" "$copy")"
  else
    echo "   image:  failed"
  fi
  minimal=$("$orvik" info "$image" | awk -F': ' '/^minimal size/ {print $2}')
  target=$(( (minimal > 0 ? minimal : 65536) + 8192 ))
  # A FAT32 volume keeps at least 65525 clusters (here 512-byte ones).
  if [[ $family == fat32 && $target -lt 110000 ]]; then target=110000; fi
  if "$orvik" resize "$image" --size "$target" >/dev/null 2>&1; then
    truncate -s $((target * 512)) "$image"  # the file cut to the shrunk volume
    echo "   shrink: 131072 -> $target sectors; $(peer_check "$family" "$image"); $("$orvik" list "$image" | wc -l) entries"
  else
    echo "   shrink: refused: $("$orvik" resize "$image" --size "$target" 2>&1 | tail -1)"
  fi
done
echo "== disk and volume maps (orvik maps)"
# Start-up creates /etc/hotplug/disable_block, /dev/quensactl and lock folders:
# run it in a private mount namespace whose /etc, /var, /run and /dev are
# overlays with a throw-away upper layer.
sandbox=$(mktemp -d)
unshare -m --propagation private sh -c '
  set -e
  top=$1; shift
  mount -t tmpfs tmpfs "$top"
  for d in etc var run dev; do
    mkdir -p "$top/$d.up" "$top/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$top/$d.up,workdir=$top/$d.work" "/$d"
  done
  exec "$@"' sh "$sandbox" "$orvik" maps || echo "(orvik maps needs a private mount namespace: run as root)"
rmdir "$sandbox"
