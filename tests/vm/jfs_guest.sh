#!/usr/bin/env bash
# Runs one JFS job in the virtual machine on an image file: fill it, crash it mid-churn, or list its manifest.
# usage: jfs_guest.sh WORKDIR IMAGE fill|bulk|crash|manifest
#   fill      mount, write the fixed tree, unmount cleanly
#   bulk      mount, write 100 directories of 1,000 small files each (one
#             file of 1 MiB in each), unmount cleanly: the benchmark volume
#   crash     mount, write the tree, sync, churn (renames, creates, deletes,
#             appends, xattrs), force the log out, then reset the guest
#             without unmounting: the log holds committed transactions
#   manifest  mount read-only and list "md5 size path" of every file, the
#             targets of links and the xattrs, sorted
# The manifest of a job goes to WORKDIR/manifest.txt (for crash: the tree as
# synced before the churn). Exit 77 when no kernel, qemu or jfs module.
set -euo pipefail
work=$1; image=$2; job=$3
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$kernel" ] || ! command -v qemu-system-x86_64 >/dev/null || ! command -v busybox >/dev/null; then
  echo "no kernel image, qemu-system-x86_64 or busybox" >&2
  exit 77
fi
release=${kernel#/boot/vmlinuz-}
modules_dir=/lib/modules/$release
modprobe -S "$release" --show-depends jfs >/dev/null 2>&1 || { echo "no jfs module" >&2; exit 77; }
mkdir -p "$work"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,mnt}
install -m 0755 "$(readlink -f "$(command -v busybox)")" "$root/bin/busybox"
copy_program() {
  install -D -m 0755 "$(readlink -f "$1")" "$root/bin/$(basename "$1")"
  for lib in $(ldd "$1" 2>/dev/null | awk '/=> \//{print $3} /^\t\/lib/{print $1}'); do
    [ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
  done
}
for tool in setfattr getfattr; do
  found=$(command -v "$tool" || true)
  [ -n "$found" ] && copy_program "$found"
done
: > "$root/modules.order"
for m in virtio_pci virtio_blk jfs; do
  modprobe -S "$release" --show-depends "$m" 2>/dev/null | awk '$1 == "insmod" {print $2}' | while read -r ko; do
    install -D -m 0644 "$ko" "$root$ko"
    grep -qxF "$ko" "$root/modules.order" || echo "$ko" >> "$root/modules.order"
  done
done

cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
for ko in $(cat /modules.order); do insmod $ko 2>/dev/null; done
sleep 1
job=$(sed -n 's/.*orvik_jfs_job=\([a-z]*\).*/\1/p' /proc/cmdline)

fill() {
  cd /mnt
  mkdir -p deep/a/b/c/d/e/f many huge empty_dir "names with spaces"
  i=0; while [ $i -lt 40 ]; do echo "small file $i" > many/file_$i; i=$((i+1)); done
  i=0; while [ $i -lt 4200 ]; do : > huge/n$i; i=$((i+1)); done
  seq 1 30000 > deep/a/b/c/d/e/f/numbers.txt
  head -c 300000 /dev/zero | tr '\0' 'j' > deep/a/long_run.txt
  # A fragmented file: appends between other writes.
  i=0; while [ $i -lt 30 ]; do seq $i 3000 >> frag.txt; seq 1 500 > "many/spacer_$i"; i=$((i+1)); done
  echo "a name longer than the slot of a leaf entry holds" > "names with spaces/a-rather-long-file-name-that-spans-several-directory-slots.txt"
  : > empty_file
  ln deep/a/long_run.txt hard_link
  ln -s many/file_1 short_link
  ln -s "$(printf 'x%.0s' $(seq 1 200))/target" long_link
  ln -s "$(printf 'y%.0s' $(seq 1 250))/$(printf 'z%.0s' $(seq 1 250))/target" longer_link
  command -v setfattr >/dev/null && setfattr -n user.on_empty -v "$(printf 'e%.0s' $(seq 1 3000))" empty_file
  command -v setfattr >/dev/null && setfattr -n user.on_dir -v "$(printf 'd%.0s' $(seq 1 3000))" empty_dir
  command -v setfattr >/dev/null && setfattr -n user.colour -v blue many/file_2
  command -v setfattr >/dev/null && setfattr -n user.big -v "$(printf 'v%.0s' $(seq 1 300))" many/file_3
  command -v setfattr >/dev/null && setfattr -n user.huge -v "$(printf 'w%.0s' $(seq 1 9000))" many/file_4
  cd /
}
bulk() {
  cd /mnt
  d=0
  while [ $d -lt 100 ]; do
    mkdir "dir_$d"; cd "dir_$d"
    head -c 1048576 /dev/urandom > big
    i=1; while [ $i -lt 1000 ]; do echo "file $d $i" > "f_$i"; i=$((i+1)); done
    cd ..; d=$((d+1))
  done
  cd /
}
churn() {
  cd /mnt
  mv many/file_5 many/renamed_5
  mv deep/a/b "moved b"
  rm -f many/file_1 many/file_7 many/spacer_3
  i=0; while [ $i -lt 200 ]; do rm -f huge/n$i; i=$((i+1)); done
  mkdir fresh
  i=0; while [ $i -lt 30 ]; do echo "fresh $i" > fresh/f$i; i=$((i+1)); done
  seq 30000 31000 >> frag.txt
  command -v setfattr >/dev/null && setfattr -n user.late -v after many/file_9
  cd /
}
manifest() {
  cd /mnt
  echo "ORVIK-MANIFEST-BEGIN"
  find . -type f | sort > /tmp/files
  tr '\n' '\0' < /tmp/files | xargs -0 md5sum
  tr '\n' '\0' < /tmp/files | xargs -0 stat -c 'size %s %n'
  if command -v getfattr >/dev/null; then
    tr '\n' '\0' < /tmp/files | xargs -0 getfattr -d --absolute-names 2>/dev/null |
      awk '/^# file: /{f=substr($0, 9); next} /=/{print "xattr " $0 " " f}'
  fi
  if command -v getfattr >/dev/null; then
    find . -type d | sort | tr '\n' '\0' | xargs -0 getfattr -d --absolute-names 2>/dev/null |
      awk '/^# file: /{f=substr($0, 9); next} /=/{print "xattr " $0 " " f}'
  fi
  find . -type l | sort | while read -r f; do echo "link $f -> $(readlink "$f")"; done
  find . -type d | sort | while read -r f; do echo "dir $f"; done
  echo "ORVIK-MANIFEST-END"
  cd /
}

case $job in
  fill)
    mount -t jfs /dev/vda /mnt && fill && umount /mnt && mount -t jfs -o ro /dev/vda /mnt && manifest && umount /mnt && echo "ORVIK-JFS-DONE" ;;
  bulk)
    mount -t jfs /dev/vda /mnt && bulk && umount /mnt && echo "ORVIK-MANIFEST-BEGIN" && echo "bulk 100000 files" && echo "ORVIK-MANIFEST-END" && echo "ORVIK-JFS-DONE" ;;
  crash)
    mount -t jfs /dev/vda /mnt && fill && sync && manifest && churn
    # Each fsync commits synchronously: the log is on disk, the pages are not.
    for f in /mnt/frag.txt /mnt/fresh/f29 /mnt/many/renamed_5; do dd if=/dev/null of="$f" conv=notrunc,fsync 2>/dev/null; done
    echo "ORVIK-JFS-DONE"
    echo b > /proc/sysrq-trigger ;;
  manifest)
    mount -t jfs -o ro /dev/vda /mnt && manifest && umount /mnt && echo "ORVIK-JFS-DONE" ;;
esac
poweroff -f
INIT
chmod 0755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$work/jfs-initramfs.cpio.gz"

accel=${ORVIK_VM_ACCEL:-tcg}
timeout 1200 qemu-system-x86_64 -accel "$accel" -m 512 -smp 1 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/jfs-initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet orvik_jfs_job=$job" \
  -drive file="$image",if=virtio,format=raw \
  > "$work/console-$job.log" 2>&1 || true
grep -q "ORVIK-JFS-DONE" "$work/console-$job.log" || { echo "the JFS job $job did not finish; console:" >&2; tail -30 "$work/console-$job.log" >&2; exit 1; }
sed -n '/ORVIK-MANIFEST-BEGIN/,/ORVIK-MANIFEST-END/p' "$work/console-$job.log" | tr -d '\r' | grep -v 'ORVIK-MANIFEST' > "$work/manifest.txt"
