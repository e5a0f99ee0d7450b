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
echo "== file-system engine"
demo_dir=$(mktemp -d)
trap 'rm -rf "$demo_dir"' EXIT
truncate -s 32M "$demo_dir/blank.img"
truncate -s 32M "$demo_dir/swap.img"
mkswap -L demoswap "$demo_dir/swap.img" >/dev/null 2>&1
for image in blank swap; do
  echo "-- $image.img"
  "$orvik" detect "$demo_dir/$image.img"
  "$orvik" info "$demo_dir/$image.img"
  "$orvik" bitmap "$demo_dir/$image.img" | head -3
done
truncate -s 32M "$demo_dir/ext2.img" "$demo_dir/ext4.img"
mke2fs -q -F -t ext2 -b 1024 -L demoext2 "$demo_dir/ext2.img"
mke2fs -q -F -t ext4 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -L demoext4 "$demo_dir/ext4.img"
for image in ext2 ext4; do
  echo "-- $image.img"
  "$orvik" detect "$demo_dir/$image.img"
  "$orvik" info "$demo_dir/$image.img"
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
