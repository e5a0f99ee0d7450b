#!/usr/bin/env bash
# Boots the Debian kernel with its reiserfs module and runs the ReiserFS guest script over the given disk images.
# usage: reiserfs_vm.sh WORKDIR MODE IMAGE...   (MODE: fill, read or crash; see reiserfs_guest.sh)
#   The images become /dev/vda, /dev/vdb ... in their order. WORKDIR receives
#   the initramfs and console.log. Exit 77 when no kernel image or qemu can be had.
#   Two CPUs: under software emulation with one, the mount of a volume with
#   the default journal hangs while it checks the transaction log.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1; mode=$2; shift 2
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$kernel" ] || ! command -v qemu-system-x86_64 >/dev/null; then
  echo "no kernel image or qemu-system-x86_64" >&2
  exit 77
fi
release=${kernel#/boot/vmlinuz-}
mkdir -p "$work"
bash "$here/build_initramfs.sh" "$work/initramfs.cpio.gz" "$release" "$here/reiserfs_guest.sh" "$mode"
# The reiserfs module and what it needs, in load order, as a second archive.
extra=$(mktemp -d)
trap 'rm -rf "$extra"' EXIT
mkdir -p "$extra/reiserfs"
: > "$extra/reiserfs/order"
for ko in $(modprobe -S "$release" --show-depends reiserfs 2>/dev/null | awk '$1 == "insmod" {print $2}'); do
  cp "$ko" "$extra/reiserfs/"
  echo "/reiserfs/$(basename "$ko")" >> "$extra/reiserfs/order"
done
[ -s "$extra/reiserfs/order" ] || { echo "no reiserfs module for $release" >&2; exit 77; }
(cd "$extra" && find . | cpio -o -H newc --quiet) | gzip -1 >> "$work/initramfs.cpio.gz"
drives=()
for image in "$@"; do drives+=(-drive "file=$image,if=virtio,format=raw"); done
accel=${ORVIK_VM_ACCEL:-tcg}
timeout 1200 qemu-system-x86_64 -accel "$accel" -m 1024 -smp 2 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 orvik_vm=1 quiet" "${drives[@]}" \
  > "$work/console.log" 2>&1 || true
if [ "$mode" = crash ]; then
  grep -q -e "ORVIK-CRASH" -e "sysrq: Resetting" "$work/console.log" && exit 0
  echo "the virtual machine did not reach its crash; console:" >&2
  tail -40 "$work/console.log" >&2
  exit 1
fi
status=$(sed -n 's/.*ORVIK-VM-RESULT: \([0-9]*\).*/\1/p' "$work/console.log" | tail -1)
if [ -z "$status" ]; then
  echo "the virtual machine gave no result; console:" >&2
  tail -40 "$work/console.log" >&2
  exit 1
fi
exit "$status"
