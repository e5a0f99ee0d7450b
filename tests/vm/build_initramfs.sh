#!/usr/bin/env bash
# Builds a busybox initramfs that runs one program and reports its exit status on the serial console.
# usage: build_initramfs.sh OUTPUT.cpio.gz KERNEL_RELEASE PROGRAM [ARGUMENT...]
set -euo pipefail
out=$1; release=$2; program=$3; shift 3
busybox=$(command -v busybox || true)
[ -x /bin/busybox ] && busybox=/bin/busybox
[ -n "$busybox" ] || { echo "busybox (busybox-static) is missing" >&2; exit 2; }
modules_dir=/lib/modules/$release
[ -d "$modules_dir" ] || { echo "no modules for $release" >&2; exit 2; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,var,run,mnt,boot,lib64,usr/lib,etc/lvm} "$root$modules_dir"
cp "$busybox" "$root/bin/busybox"
for applet in sh mount umount mkdir cat echo sleep insmod modprobe rmmod poweroff sync ls ln mknod dd base64 ifconfig losetup; do
  ln -s busybox "$root/bin/$applet"
done
ln -s ../bin/busybox "$root/sbin/modprobe"

# Every shared library a program loads, at its own path.
copy_libraries() {
  for lib in $(ldd "$1" | awk '/=> \//{print $3} /^\t\/lib/{print $1}'); do
    [ -e "$root$lib" ] || install -D -m 0755 "$(readlink -f "$lib")" "$root$lib"
  done
}
install -D -m 0755 "$program" "$root/test/$(basename "$program")"
copy_libraries "$program"

# The storage-stack tools the cases build stacks with and the library asks,
# each under /sbin; scsi_id stays where udev keeps it. A tool the host lacks
# is left out (the cases that need it say so). sg_inq and sg_readcap
# (sg3-utils) check the library's SCSI requests; the XFS tools make and
# check the volumes the kernel fills.
for tool in lvm mdadm dmsetup sfdisk sgdisk partx blockdev sg_inq sg_readcap iscsiadm iscsid tgtd tgtadm \
    mkfs.xfs xfs_repair xfs_db; do
  found=$(command -v "$tool" || true)
  [ -n "$found" ] || continue
  install -D -m 0755 "$(readlink -f "$found")" "$root/sbin/$tool"
  copy_libraries "$found"
done
for helper in /lib/udev/scsi_id /usr/lib/udev/scsi_id; do
  [ -x "$helper" ] || continue
  install -D -m 0755 "$(readlink -f "$helper")" "$root$helper"
  copy_libraries "$helper"
done
# Without udev the tools make their nodes themselves and wait for nobody.
cat > "$root/etc/lvm/lvm.conf" <<'CONF'
devices {
  obtain_device_list_from_udev = 0
}
activation {
  udev_sync = 0
  udev_rules = 0
}
CONF
# The iSCSI initiator and target (open-iscsi, tgt) on the loopback address:
# iscsid serves only users it can name, and its pid file lies in /var/run.
printf 'root:x:0:0:root:/:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\n' > "$root/etc/group"
mkdir -p "$root/etc/iscsi/nodes" "$root/etc/iscsi/send_targets"
ln -s ../run "$root/var/run"
printf 'InitiatorName=iqn.2026-12.org.orvik:vm\n' > "$root/etc/iscsi/initiatorname.iscsi"
printf 'node.startup = manual\nnode.session.scan = auto\nnode.conn[0].timeo.login_timeout = 15\nnode.session.initial_login_retry_max = 1\n' \
  > "$root/etc/iscsi/iscsid.conf"
# Further programs a run asks for (ORVIK_VM_FILES, blank-separated) go to /test too.
for extra in ${ORVIK_VM_FILES:-}; do
  install -D -m 0755 "$extra" "$root/test/$(basename "$extra")"
  copy_libraries "$extra"
done
# Libraries beside the program; their version links stay links (one copy each).
for search in "$(dirname "$program")"/*.so*; do
  if [ -L "$search" ]; then cp -P "$search" "$root/test/"; continue; fi
  [ -e "$search" ] && install -D -m 0755 "$search" "$root/test/$(basename "$search")"
done
# Debug sections stay on the host: the guest unpacks its root into half its
# memory, which sanitizer builds with debug information outgrow.
for f in "$root"/test/*; do
  [ -L "$f" ] || objcopy --strip-debug "$f" 2>/dev/null || true
done

# Kernel modules with everything they depend on, in load order (a test
# group adds its own with ORVIK_VM_MODULES, blank-separated).
modules="virtio_pci virtio_blk scsi_mod sd_mod sr_mod cdrom ata_piix ata_generic floppy scsi_debug edd isofs udf
  dm_mod dm_multipath dm_round_robin md_mod raid1 iscsi_tcp crc32c_generic loop xfs hfsplus nls_utf8 ${ORVIK_VM_MODULES:-}"
: > "$root/modules.order"
for m in $modules; do
  modprobe -S "$release" --show-depends "$m" 2>/dev/null | awk '$1 == "insmod" {print $2}' | while read -r ko; do
    install -D -m 0644 "$ko" "$root$ko"
    grep -qxF "$ko" "$root/modules.order" || echo "$ko" >> "$root/modules.order"
  done
done
cp "$modules_dir"/modules.builtin* "$root$modules_dir/" 2>/dev/null || true
depmod -b "$root" "$release"

{
  echo '#!/bin/sh'
  echo 'export PATH=/sbin:/bin'
  echo 'mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp; mount -t tmpfs run /run'
  echo 'for ko in $(cat /modules.order); do case $ko in */edd.ko|*/scsi_debug.ko) ;; *) insmod $ko 2>/dev/null ;; esac; done'
  echo 'modprobe scsi_debug dev_size_mb=8 vpd_use_hostno=0 2>/dev/null'
  echo 'ifconfig lo 127.0.0.1 up 2>/dev/null'
  echo 'sleep 2'
  echo 'cd /test'
  printf 'LD_LIBRARY_PATH=/test ./%s' "$(basename "$program")"
  for a in "$@"; do printf " '%s'" "$a"; done
  echo
  echo 'echo "ORVIK-VM-RESULT: $?"'
  echo 'sync; poweroff -f'
} > "$root/init"
chmod 0755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out"
