#!/usr/bin/env bash
# Boots the Debian kernel with a test initramfs and the test disks; exits with the test's status.
# usage: run_vm.sh WORKDIR PROGRAM [ARGUMENT...]
#   WORKDIR receives the initramfs, the disk images and console.log.
#   Exit 77 when no kernel image or qemu can be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1; shift
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$kernel" ] || ! command -v qemu-system-x86_64 >/dev/null; then
  echo "no kernel image or qemu-system-x86_64" >&2
  exit 77
fi
release=${kernel#/boot/vmlinuz-}
mkdir -p "$work"
bash "$here/build_initramfs.sh" "$work/initramfs.cpio.gz" "$release" "$@"

# The disks: a virtio disk with a DOS table and a fixed disk signature, two
# blank virtio disks the storage-stack cases lay out, a floppy and a CD.
truncate -s 16M "$work/virtio.img"
truncate -s 64M "$work/stack1.img"
truncate -s 64M "$work/stack2.img"
printf 'label: dos\nlabel-id: 0x0badcafe\nstart=2048,type=83\n' | sfdisk -q "$work/virtio.img"
truncate -s 1474560 "$work/floppy.img"
mkdir -p "$work/cd"
echo "orvik" > "$work/cd/readme.txt"
xorriso -as mkisofs -quiet -V ORVIKCD -o "$work/cd.iso" "$work/cd" 2>/dev/null

# Every disk is declared the same way, a drive without an interface and its
# virtio device, so the guest names them in declaration order: /dev/vda,
# /dev/vdb and /dev/vdc above, then the raw images a test group brings
# (ORVIK_VM_DISKS, blank-separated, from /dev/vdd on). An image given as
# FILE:BYTES gets logical and physical sectors of BYTES (e.g. 4096).
drives=()
disk_number=0
add_disk() {
  local file=$1 sector=${2:-}
  local id="disk$disk_number"
  disk_number=$((disk_number + 1))
  drives+=(-drive "file=$file,if=none,id=$id,format=raw")
  if [ -n "$sector" ]; then
    drives+=(-device "virtio-blk-pci,drive=$id,logical_block_size=$sector,physical_block_size=$sector")
  else
    drives+=(-device "virtio-blk-pci,drive=$id")
  fi
}
add_disk "$work/virtio.img"
add_disk "$work/stack1.img"
add_disk "$work/stack2.img"
for extra in ${ORVIK_VM_DISKS:-}; do
  case "$extra" in
    *:[0-9]*) add_disk "${extra%:*}" "${extra##*:}" ;;
    *) add_disk "$extra" ;;
  esac
done

# Software emulation boots in seconds; KVM in a nested container can hang at
# boot, so it is used only when asked for (ORVIK_VM_ACCEL=kvm).
accel=${ORVIK_VM_ACCEL:-tcg}
timeout 2700 qemu-system-x86_64 -accel "$accel" -m 1024 -smp 1 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 orvik_vm=1 quiet" \
  "${drives[@]}" \
  -fda "$work/floppy.img" -cdrom "$work/cd.iso" \
  > "$work/console.log" 2>&1 || true
status=$(sed -n 's/.*ORVIK-VM-RESULT: \([0-9]*\).*/\1/p' "$work/console.log" | tail -1)
if [ -z "$status" ]; then
  echo "the virtual machine gave no result; console:" >&2
  tail -40 "$work/console.log" >&2
  exit 1
fi
exit "$status"
