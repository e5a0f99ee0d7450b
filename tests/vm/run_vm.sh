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

# Further raw images a test group brings (ORVIK_VM_DISKS, blank-separated)
# follow as virtio disks: the first is /dev/vdd.
extra_drives=()
for extra in ${ORVIK_VM_DISKS:-}; do
  extra_drives+=(-drive "file=$extra,if=virtio,format=raw")
done

# Software emulation boots in seconds; KVM in a nested container can hang at
# boot, so it is used only when asked for (ORVIK_VM_ACCEL=kvm).
accel=${ORVIK_VM_ACCEL:-tcg}
timeout 2700 qemu-system-x86_64 -accel "$accel" -m 1024 -smp 1 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 orvik_vm=1 quiet" \
  -drive file="$work/virtio.img",if=virtio,format=raw \
  -drive file="$work/stack1.img",if=virtio,format=raw \
  -drive file="$work/stack2.img",if=virtio,format=raw \
  "${extra_drives[@]}" \
  -fda "$work/floppy.img" -cdrom "$work/cd.iso" \
  > "$work/console.log" 2>&1 || true
status=$(sed -n 's/.*ORVIK-VM-RESULT: \([0-9]*\).*/\1/p' "$work/console.log" | tail -1)
if [ -z "$status" ]; then
  echo "the virtual machine gave no result; console:" >&2
  tail -40 "$work/console.log" >&2
  exit 1
fi
exit "$status"
