#!/usr/bin/env bash
# Benchmark, run by hand: orvik image of an 8 GiB version-4 XFS volume filled by the kernel in the
# virtual machine, against partclone.xfs -c and xfs_copy of the same volume; orvik bitmap of a
# sparse 64 GiB Reiser4 volume against partclone.reiser4's used-block pass (-D, its domain log).
#
# Usage: bench/xfs_reiser4_bench.sh [BUILD_DIR]   (default: build; a build without sanitizers)
# Environment: XFS_BENCH_FILL_MIB (default 2560) the MiB of large files the guest writes, beside
# 6,000 small files, hard links and symbolic links; XFS_BENCH_IMAGE an already filled image to use.
# Writing commands run three times on fresh outputs (bench/measure.sh, measure_fresh): best wall
# time, its CPU time, peak resident memory, bytes written and what the output holds on disk, the
# exit status and the checker's worst status (xfs_repair -n where the output is a volume).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
for tool in mkfs.xfs xfs_db xfs_repair xfs_copy partclone.xfs mkfs.reiser4 partclone.reiser4 qemu-system-x86_64; do
  command -v "$tool" > /dev/null || { echo "$tool is needed" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/var/tmp}/xfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
source "$here/measure.sh"

# ---- the kernel fills a version-4 XFS volume in the virtual machine ----
image=${XFS_BENCH_IMAGE:-}
if [[ -z $image ]]; then
  image=$work/xfs.img
  truncate -s 8G "$image"
  TEST_DIR=/tmp TEST_DEV=none QA_CHECK_FS=1 mkfs.xfs -q -f -m crc=0 -L bench "$image"
  fill=$work/fill.sh
  cat > "$fill" <<EOF
#!/bin/sh
mount -t xfs -o noatime /dev/vda /mnt || exit 1
dd if=/dev/urandom of=/tmp/seed bs=1M count=64 2>/dev/null || exit 1
mkdir /mnt/big /mnt/small || exit 1
i=0
while [ \$i -lt $(( ${XFS_BENCH_FILL_MIB:-2560} / 64 )) ]; do
  busybox cp /tmp/seed /mnt/big/f\$i || exit 1
  i=\$((i + 1))
done
i=0
while [ \$i -lt 6000 ]; do
  d=/mnt/small/d\$((i % 60))
  [ -d \$d ] || mkdir \$d
  dd if=/tmp/seed of=\$d/s\$i bs=512 count=\$((1 + i % 40)) skip=\$i 2>/dev/null || exit 1
  [ \$((i % 10)) -eq 3 ] && ln \$d/s\$i /mnt/small/h\$i
  [ \$((i % 7)) -eq 2 ] && ln -s s\$i \$d/l\$i
  i=\$((i + 1))
done
umount /mnt || exit 1
sync
EOF
  chmod 0755 "$fill"
  kernel=$(ls /boot/vmlinuz-* | sort -V | tail -1)
  bash "$top/tests/vm/build_initramfs.sh" "$work/initramfs.cpio.gz" "${kernel#/boot/vmlinuz-}" "$fill" 2> /dev/null
  timeout 3000 qemu-system-x86_64 -accel "${ORVIK_VM_ACCEL:-tcg}" -m 1024 -smp 1 -nographic -no-reboot \
    -kernel "$kernel" -initrd "$work/initramfs.cpio.gz" -append "console=ttyS0 panic=-1 orvik_vm=1 quiet" \
    -drive file="$image",if=virtio,format=raw > "$work/console.log" 2>&1 || true
  grep -q "ORVIK-VM-RESULT: 0" "$work/console.log" || { tail -20 "$work/console.log" >&2; exit 1; }
fi
xfs_repair -n -f "$image" > /dev/null 2>&1 || { echo "the filled volume is not clean" >&2; exit 1; }

data=$(xfs_db -r -c "sb 0" -c "p dblocks" "$image" | sed -n 's/dblocks = //p')
free=$(xfs_db -r -c "freesp -s" "$image" | sed -n 's/.*total free blocks //p')
echo "xfs: $data blocks, used by xfs_db (data blocks - freesp total): $((data - free))"
"$orvik" info "$image" | grep -i -E "used|free" | sed 's/^/xfs: orvik info: /'
partclone.xfs -D -s "$image" -o "$work/domain" -L "$work/partclone.log" > /dev/null 2>&1 || true
grep -i -E "used|space in use" "$work/partclone.log" | head -3 | sed 's/^/xfs: partclone: /'

out=$work/out.img
export MEASURE_HOLDS=$out
echo "command                                  wall        CPU      peak RSS     written  output holds"
measure_fresh "orvik image" "rm -f '$out'" "xfs_repair -n -f '$out'" "$orvik" image "$image" "$out"
measure_fresh "partclone.xfs -c" "rm -f '$out'" "" partclone.xfs -q -c -s "$image" -O "$out"
measure_fresh "xfs_copy" "rm -f '$out'" "xfs_repair -n -f '$out'" xfs_copy -d "$image" "$out"
unset MEASURE_HOLDS
rm -f "$out"
[[ -n ${XFS_BENCH_IMAGE:-} ]] || rm -f "$image"

# ---- Reiser4: the used-block pass over a sparse 64 GiB volume ----
r4=$work/r4.img
truncate -s 64G "$r4"
mkfs.reiser4 -y -f -L bench "$r4" > /dev/null 2>&1
"$orvik" info "$r4" | grep -i "used" | sed 's/^/reiser4: orvik info: /'
# (its clone's count: the domain-log mode reports fewer, leaving out the bitmap blocks)
partclone.reiser4 -c -s "$r4" -O "$work/r4.pc" -L "$work/partclone.log" > /dev/null 2>&1 || true
grep -i "space in use" "$work/partclone.log" | tail -1 | sed 's/^/reiser4: partclone -c: /'
echo "command                                  wall     peak RSS        read  exit"
measure "$orvik" bitmap "$r4" --out "$work/bits"
measure partclone.reiser4 -q -D -s "$r4" -O "$work/domain"
measure partclone.reiser4 -q -c -s "$r4" -O "$work/r4.pc"
