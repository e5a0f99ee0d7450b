#!/usr/bin/env bash
# Runs one JFS job in the virtual machine on image files: fill one, crash it mid-churn, grow it, or list manifests.
# usage: jfs_guest.sh WORKDIR IMAGE JOB [IMAGE ...]
#   fill      mount, write the fixed tree, unmount cleanly
#   bulk      mount, write 100 directories of 1,000 small files each (one
#             file of 1 MiB in each), unmount cleanly: the benchmark volume
#   crash     mount, write the tree, sync, churn (renames, creates, deletes,
#             appends, xattrs), force the log out, then reset the guest
#             without unmounting: the log holds committed transactions
#   manifest  mount read-only and list "md5 size path" of every file, the
#             targets of links and the xattrs, sorted
#   accept    mount, write the acceptance tree (10,000 files and more: a
#             directory of 5,000 entries, files of 300 extents, sparse and
#             large files, hard links, long symlinks, xattrs on empty files
#             and directories, inodes spread over the allocation groups),
#             unmount cleanly, then the full manifest
#   manifests the full manifest of every image given, each read-only
#   grow      mount the first image, let the kernel grow it to its device
#             (mount -o remount,resize), unmount, then the full manifests
#   growtime  the grow x2 timed in the guest (the program named by
#             ORVIK_GUEST_ORVIK is taken along): orvik resize of the second
#             image to its device, then the kernel's online grow of the first
#             (mounted: remount,resize, then also the unmount); "ORVIK-TIME what seconds
#             status" lines on the console, each from the guest's uptime
# The full manifest adds, for every path, "stat MODE UID GID LINKS ATIME
# MTIME CTIME SIZE PATH". The manifest of a job goes to WORKDIR/manifest.txt
# (for crash: the tree as synced before the churn); with several images, that
# of image N (from 0) also to WORKDIR/manifest-N.txt. The images are the
# guest's vda, vdb, ...; the full manifests come back through one more disk.
# Exit 77 when no kernel, qemu or jfs module.
set -euo pipefail
work=$1; image=$2; job=$3
shift 3
images=("$image" "$@")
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
if [ -n "${ORVIK_GUEST_ORVIK:-}" ]; then
  copy_program "$ORVIK_GUEST_ORVIK"
  for resource in "$(dirname "$ORVIK_GUEST_ORVIK")"/orvik.msg "$(dirname "$ORVIK_GUEST_ORVIK")"/orvik-resources.zip; do
    [ -e "$resource" ] && install -m 0644 "$resource" "$root/bin/"
  done
  # Its libraries beside it, where its run path ($ORIGIN) and the library's
  # own loading of its resource library find them.
  for lib in "$(dirname "$ORVIK_GUEST_ORVIK")"/lib*.so*; do
    if [ -e "$lib" ]; then copy_program "$lib"; fi
  done
fi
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
count=$(sed -n 's/.*orvik_jfs_images=\([0-9]*\).*/\1/p' /proc/cmdline)
ls /sys/block | grep '^vd' | sort | head -n "${count:-1}" > /images
ls /sys/block | grep '^vd' | sort | sed -n "$(( ${count:-1} + 1 ))p" > /output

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
  if [ "${1:-}" = full ]; then
    find . | sort | tr '\n' '\0' | xargs -0 stat -c 'stat %f %u %g %h %X %Y %Z %s %n'
  fi
  echo "ORVIK-MANIFEST-END"
  cd /
}

accept() {
  cd /mnt
  # A directory of 5,000 entries (more than 4,096) and 50 of 100 each, which
  # the allocator spreads over the allocation groups: 10,000 files.
  mkdir big
  i=0; while [ $i -lt 5000 ]; do echo "big entry $i" > big/f$i; i=$((i+1)); done
  d=0
  while [ $d -lt 50 ]; do
    mkdir "d$d"
    i=0; while [ $i -lt 100 ]; do echo "file $d $i" > "d$d/f$i"; i=$((i+1)); done
    head -c $(( (d % 7 + 1) * 40000 )) /dev/urandom > "d$d/data"
    d=$((d+1))
  done
  # Directories of 10 entries (their index in the inode) and of 20 (more
  # than 14: an index table in blocks).
  mkdir ten twenty
  i=0; while [ $i -lt 10 ]; do echo "ten $i" > ten/e$i; i=$((i+1)); done
  i=0; while [ $i -lt 20 ]; do echo "twenty $i" > twenty/e$i; i=$((i+1)); done
  # Files of 300 extents: pieces of two files written home in turn, each
  # taking the block after the other's last piece, with spacers between.
  i=0
  while [ $i -lt 300 ]; do
    head -c 4096 /dev/urandom >> fragmented.bin; sync
    head -c 8192 /dev/urandom >> fragmented2.bin; sync
    [ $((i % 10)) -eq 0 ] && head -c 4096 /dev/urandom > "spacer_$i" && sync
    i=$((i+1))
  done
  # Large files across allocation groups, and sparse ones.
  head -c 48000000 /dev/urandom > large1.bin
  head -c 40000000 /dev/urandom > large2.bin
  dd if=/dev/urandom of=sparse.bin bs=4096 count=3 seek=5000 2>/dev/null
  dd if=/dev/urandom of=sparse.bin bs=4096 count=2 seek=90000 conv=notrunc 2>/dev/null
  dd if=/dev/urandom of=sparse.bin bs=4096 count=1 seek=200000 conv=notrunc 2>/dev/null
  dd if=/dev/zero of=hole_only.bin bs=1 count=0 seek=300000000 2>/dev/null
  # Hard links within and across directories, long symlinks.
  ln big/f1 big/f1_again; ln big/f2 d3/from_big; ln d7/data d9/data_link; ln large2.bin twenty/large_link
  ln -s "$(printf 'l%.0s' $(seq 1 180))/target" long_link
  ln -s "$(printf 'm%.0s' $(seq 1 250))/$(printf 'n%.0s' $(seq 1 250))/$(printf 'o%.0s' $(seq 1 250))" longest_link
  ln -s big/f3 short_link
  # Xattrs on empty files (inline and in an extent), on files and directories.
  mkdir empties
  i=0; while [ $i -lt 40 ]; do : > empties/e$i; i=$((i+1)); done
  if command -v setfattr >/dev/null; then
    i=0; while [ $i -lt 40 ]; do setfattr -n user.n$i -v "value $i" empties/e$i; i=$((i+1)); done
    setfattr -n user.big -v "$(printf 'e%.0s' $(seq 1 3000))" empties/e0
    setfattr -n user.bigger -v "$(printf 'f%.0s' $(seq 1 9000))" empties/e1
    setfattr -n user.on_dir -v "$(printf 'd%.0s' $(seq 1 3000))" ten
    setfattr -n user.colour -v green d5/f5
    setfattr -n user.large -v "$(printf 'g%.0s' $(seq 1 5000))" d40/f40
  fi
  # Owners and modes other than root's defaults.
  chown 1000:1000 d1/f1 d2; chown 123:456 empties/e3 long_link 2>/dev/null || chown -h 123:456 long_link
  chmod 0600 d1/f2; chmod 4755 d1/f3; chmod 1777 twenty
  touch -d "2001-02-03 04:05:06" d4/f4
  cd /
}

# The full manifest of every attached image (vda, vdb, ...), to the output disk.
manifests() {
  : > /tmp/out
  n=0
  for dev in $(cat /images); do
    mount -t jfs -o ro /dev/$dev /mnt || return 1
    echo "ORVIK-IMAGE $n" >> /tmp/out
    manifest full >> /tmp/out
    umount /mnt || return 1
    n=$((n+1))
  done
  echo "ORVIK-OUTPUT-END" >> /tmp/out
  cat /tmp/out > /dev/$(cat /output)
  sync
}

case $job in
  accept)
    mount -t jfs /dev/vda /mnt && accept && umount /mnt && manifests && echo "ORVIK-JFS-DONE" ;;
  manifests)
    manifests && echo "ORVIK-JFS-DONE" ;;
  grow)
    mount -t jfs /dev/vda /mnt && mount -o remount,resize /mnt && umount /mnt && manifests && echo "ORVIK-JFS-DONE" ;;
  growtime)
    # Seconds between two readings of the guest's uptime (10 ms steps).
    uptime() { cut -d' ' -f1 /proc/uptime; }
    took() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
    a=$(uptime); status=0
    orvik resize /dev/vdb --size "$(cat /sys/block/vdb/size)" > /tmp/resize.txt 2>&1 || status=$?
    b=$(uptime)
    echo "ORVIK-TIME orvik-resize $(took "$a" "$b") $status"
    tail -3 /tmp/resize.txt
    status=0
    mount -t jfs /dev/vda /mnt || status=$?
    a=$(uptime)
    mount -o remount,resize /mnt || status=$?
    b=$(uptime)
    umount /mnt || status=$?
    c=$(uptime)
    echo "ORVIK-TIME kernel-remount-resize $(took "$a" "$b") $status"
    echo "ORVIK-TIME kernel-grow-with-unmount $(took "$a" "$c") $status"
    echo "ORVIK-JFS-DONE" ;;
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

# The images, then the disk the full manifests come back on.
output=$work/output-$job.img
rm -f "$output"; truncate -s 64M "$output"
drives=()
for i in "${images[@]}"; do drives+=(-drive "file=$i,if=virtio,format=raw"); done
drives+=(-drive "file=$output,if=virtio,format=raw")
accel=${ORVIK_VM_ACCEL:-tcg}
timeout 1200 qemu-system-x86_64 -accel "$accel" -m 512 -smp 1 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/jfs-initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 quiet orvik_jfs_job=$job orvik_jfs_images=${#images[@]}" \
  "${drives[@]}" \
  > "$work/console-$job.log" 2>&1 || true
grep -q "ORVIK-JFS-DONE" "$work/console-$job.log" || { echo "the JFS job $job did not finish; console:" >&2; tail -30 "$work/console-$job.log" >&2; exit 1; }
case $job in
  accept|manifests|grow)
    tr -d '\000' < "$output" > "$work/output-$job.txt"
    grep -q "ORVIK-OUTPUT-END" "$work/output-$job.txt" || { echo "the JFS job $job gave no manifests" >&2; exit 1; }
    for n in $(seq 0 $(( ${#images[@]} - 1 ))); do
      awk -v n="$n" '$0 == "ORVIK-IMAGE " n {on = 1; next} /^ORVIK-IMAGE / {on = 0} on' "$work/output-$job.txt" |
        grep -v -e 'ORVIK-MANIFEST' -e 'ORVIK-OUTPUT-END' > "$work/manifest-$n.txt"
    done
    cp "$work/manifest-0.txt" "$work/manifest.txt" ;;
  growtime)
    grep -ao "ORVIK-TIME.*" "$work/console-$job.log" | tr -d "\r" > "$work/times.txt" ;;
  *)
    sed -n '/ORVIK-MANIFEST-BEGIN/,/ORVIK-MANIFEST-END/p' "$work/console-$job.log" | tr -d '\r' | grep -v 'ORVIK-MANIFEST' > "$work/manifest.txt" ;;
esac
rm -f "$output"
