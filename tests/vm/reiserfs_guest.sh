#!/bin/sh
# Runs inside the virtual machine: loads reiserfs, then fills, reads back or crashes the volume on every virtio disk.
# usage: reiserfs_guest.sh fill|bulk:MIB|read|crash
#   fill:  mounts each /dev/vdX, writes the fixed tree, prints its manifest and census, unmounts;
#   bulk:MIB: the same with MIB more MiB in files of 64 KiB to 4 MiB (for the benchmarks);
#   read:  mounts each read-only and prints its manifest and census;
#   crash: mounts /dev/vda, writes, syncs, writes more and resets the machine without unmounting.
# Manifest lines: "M vdX TYPE PATH [MD5 LINKS] MODE UID GID [MAJOR MINOR]" or "M vdX l PATH -> TARGET";
# census: "C vdX FILES DIRS SYMLINKS"
# (files counted once per inode; the kernel's hidden private directory is not seen).
bb=/bin/busybox
# Kernel messages would break the manifest lines on the console.
echo 1 > /proc/sys/kernel/printk
for ko in $(cat /reiserfs/order); do insmod "$ko" 2>/dev/null; done
mode=${1%%:*}
bulk_mib=0
[ "$mode" = bulk ] && bulk_mib=${1#*:}
status=0

# `size` bytes of a fixed pattern named after `name`.
pattern() { $bb yes "$1" | $bb head -c "$2"; }

fill() {
  cd /mnt
  $bb mkdir -p a/b/c/d/e/f/g/h deep many empty
  for size in 0 1 100 3000 4095 4096 5000 70000 1048576 3145728; do
    pattern "file $size" "$size" > "size_$size"
  done
  pattern "deep" 12345 > a/b/c/d/e/f/g/h/deep.bin
  i=0
  while [ $i -lt 300 ]; do
    pattern "many $i" $((i * 37)) > many/f$i
    i=$((i + 1))
  done
  $bb ln size_5000 hard_5000
  $bb ln size_5000 a/b/hard_5000_again
  $bb ln -s size_70000 link_70000
  $bb ln -s a/b/c/d/e/f/g/h/deep.bin deep/link
  $bb mknod fifo p
  $bb mknod null_device c 1 3
  # Owners and modes the manifest carries.
  $bb chmod 600 size_100
  $bb chmod 4755 size_1
  $bb chmod 1777 empty
  $bb chmod 700 deep
  $bb chown 1000:100 size_3000 a/b
  $bb chown 65534:65534 many/f7
  # Bulk data: each MiB-sized group of files in its own folder.
  written=0
  while [ $written -lt "$bulk_mib" ]; do
    $bb mkdir -p "bulk/$written"
    pattern "bulk $written" 4194304 > "bulk/$written/big"
    pattern "bulk small $written" 65536 > "bulk/$written/small"
    written=$((written + 4))
  done
  cd /
}

manifest() {
  name=$1
  $bb find /mnt | $bb sort | while read -r p; do
    rel=${p#/mnt}
    [ -n "$rel" ] || continue
    if [ -h "$p" ]; then
      echo "M $name l $rel -> $($bb readlink "$p")"
    elif [ -d "$p" ]; then
      echo "M $name d $rel $($bb stat -c '%a %u %g' "$p")"
    elif [ -f "$p" ]; then
      echo "M $name f $rel $($bb md5sum < "$p" | $bb cut -d' ' -f1) $($bb stat -c '%h %a %u %g' "$p")"
    elif [ -p "$p" ]; then
      echo "M $name p $rel $($bb stat -c '%a %u %g' "$p")"
    elif [ -c "$p" ]; then
      echo "M $name c $rel $($bb stat -c '%a %u %g %t %T' "$p")"
    fi
  done
  files=$($bb find /mnt -type f -exec $bb stat -c %i {} + | $bb sort -u | $bb wc -l)
  dirs=$($bb find /mnt -type d | $bb wc -l)
  links=$($bb find /mnt -type l | $bb wc -l)
  echo "C $name $files $dirs $links"
}

if [ "$mode" = crash ]; then
  echo 1 > /proc/sys/kernel/sysrq
  mount -t reiserfs /dev/vda /mnt || exit 1
  fill
  sync
  cd /mnt
  i=0
  while [ $i -lt 50 ]; do pattern "churn $i" 20000 > many/f$i; i=$((i + 1)); done
  $bb rm -f size_1048576
  sync
  cd /
  echo "ORVIK-CRASH"
  echo b > /proc/sysrq-trigger
  exit 1
fi

for dev in /dev/vd?; do
  name=${dev#/dev/}
  if [ "$mode" = fill ] || [ "$mode" = bulk ]; then
    mount -t reiserfs "$dev" /mnt || { echo "mount $dev failed"; status=1; continue; }
    fill
  else
    mount -t reiserfs -o ro "$dev" /mnt || { echo "mount $dev failed"; status=1; continue; }
  fi
  manifest "$name"
  umount /mnt || status=1
done
exit $status
