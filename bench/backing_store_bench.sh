#!/usr/bin/env bash
# Benchmark, run by hand: whether a command costs the same whatever file system holds the image.
# The same populated NTFS and FAT32 images, 1 and 4 GiB, fully allocated (as a copy of a device
# is: no holes), once in a folder on the disk's file system (ext4 here) and once on a tmpfs of the
# script's own (mounted under /tmp, unmounted at exit), side by side with the peer tool on the
# same input:
#   NTFS shrink to 60 %   orvik resize   against  ntfsresize -f -f -s
#   FAT32 shrink to 60 %  orvik resize   against  fatresize -s (the volume in partition 1)
#   NTFS image            orvik image    against  partclone.ntfs -c -a0
#   FAT32 image           orvik image    against  partclone.fat -c -a0
# Each row runs three times on a fresh copy (bench/measure.sh, measure_fresh; best wall time, its
# CPU time, peak memory, bytes written); the last column pair gives orvik / peer for wall and CPU.
# Every NTFS shrink (orvik's and ntfsresize's) is checked after each run: ntfsfix -n clean and
# every file equal to the source's manifest (md5 of each file through a read-only ntfs-3g mount);
# "check 0" on its line says all three runs passed.
# The ratios of a row should be the same on both stores and at both sizes (cost linear in the
# used blocks): on tmpfs a SEEK_HOLE walks every cached page up to the next hole, so a disk that
# asks it on every read costs more the larger the image.
#
# Usage: [BENCH_GIB="1 4"] [BENCH_STORES="disk tmpfs"] [BENCH_BEFORE=OTHER_ORVIK]
#        [BENCH_ROWS="ntfs-shrink fat-shrink ntfs-image fat-image"] bench/backing_store_bench.sh [BUILD_DIR]
#   (default: build; needs root for the tmpfs and the ntfs-3g mount). With BENCH_BEFORE each orvik
#   row also runs that binary (an earlier build) on the same input, with its own ratio.
# Packages: ntfs-3g, dosfstools, mtools, fdisk (sfdisk), fatresize, partclone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${1:-$top/build}
orvik=$build/orvik
[[ -x $orvik ]] || { echo "build $orvik first" >&2; exit 1; }
orvik=$(cd "$(dirname "$orvik")" && pwd)/orvik
work=$(mktemp -d "${TMPDIR:-/tmp}/backing-store-bench.XXXXXX")
tmpfs=$(mktemp -d /tmp/backing-store-tmpfs.XXXXXX)
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && umount "$mnt"
  mountpoint -q "$tmpfs" 2>/dev/null && umount "$tmpfs"
  rmdir "$tmpfs" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$here/measure.sh"

# make_ntfs PATH GIB: about 40 % used: 10,000 x GIB small files, 24 x GIB files of 10 MiB grown
# 1 MiB at a time in turns (fragmented).
make_ntfs() {
  local path=$1 k=$2
  truncate -s "${k}G" "$path"
  mkntfs -q -F -f -T -s 512 -c 4096 -L Bench "$path" >/dev/null 2>&1
  mkdir -p "$mnt"
  ntfs-3g "$path" "$mnt"
  fill "$mnt" "$k"
  umount "$mnt"
}
# make_fat PATH GIB: FAT32 (4 KiB clusters) in partition 1 from sector 2048, filled the same way.
make_fat() {
  local path=$1 k=$2 vol=$(($2 << 30))
  truncate -s $((vol + (1 << 20))) "$path"
  printf 'label: dos\nstart=2048, size=%d, type=c\n' $((vol / 512)) | sfdisk -q "$path"
  mkfs.fat -F 32 -s 8 -i 2b6b4b9e -n BENCH --offset 2048 "$path" $((vol / 1024)) >/dev/null
  mkdir -p "$work/tree"
  fill "$work/tree" "$k"
  mcopy -s -i "$path@@$((2048 * 512))" "$work/tree"/* ::/
  rm -rf "$work/tree"
}
fill() {
  python3 - "$1" "$2" <<'EOF'
import os, random, sys
root, k = sys.argv[1], int(sys.argv[2])
sizes = (0, 100, 700, 3000, 9000, 40000)
rng, data = random.Random(49), random.Random(2026)
for d in range(25 * k):
    os.mkdir(os.path.join(root, "d%03d" % d))
for i in range(10000 * k):
    with open(os.path.join(root, "d%03d" % (i % (25 * k)), "f%06d" % i), "wb") as f:
        f.write(data.randbytes(rng.choice(sizes)))
big = [open(os.path.join(root, "big%03d" % b), "wb") for b in range(24 * k)]
for r in range(10):
    for f in big:
        f.write(data.randbytes(1 << 20))
        f.flush()
for f in big:
    f.close()
EOF
}

# ntfs_manifest IMAGE: path and md5 of every file, through a read-only ntfs-3g mount.
ntfs_manifest() {
  mkdir -p "$mnt"
  ntfs-3g -o ro "$1" "$mnt"
  (cd "$mnt" && find . -type f -print0 | sort -z | xargs -0 -r md5sum)
  umount "$mnt"
}
# The check of a shrunk NTFS image: check_ntfs.sh IMAGE MANIFEST BYTES (the image is first cut
# to the new size, as the partition would be: the backup boot sector is then its last sector).
cat >"$work/check_ntfs.sh" <<CHECK
#!/usr/bin/env bash
set -euo pipefail
truncate -s "\$3" "\$1"
ntfsfix -n "\$1" >/dev/null 2>&1
mnt=$work/check-mnt
mkdir -p "\$mnt"
ntfs-3g -o ro "\$1" "\$mnt"
trap 'umount "\$mnt"' EXIT
(cd "\$mnt" && find . -type f -print0 | sort -z | xargs -0 -r md5sum) | cmp -s - "\$2"
CHECK
chmod +x "$work/check_ntfs.sh"

binaries=("=$orvik")
[[ -n ${BENCH_BEFORE:-} ]] && binaries+=("-before=$BENCH_BEFORE")
sizes=${BENCH_GIB:-1 4}
rows=" ${BENCH_ROWS:-ntfs-shrink fat-shrink ntfs-image fat-image} "
want() { [[ $rows == *" $1 "* ]]; }
want_ntfs() { want ntfs-shrink || want ntfs-image; }
want_fat() { want fat-shrink || want fat-image; }
stores=${BENCH_STORES:-disk tmpfs}
for k in $sizes; do
  echo "making the ${k} GiB NTFS and FAT32 images ..."
  if want_ntfs; then
    make_ntfs "$work/ntfs-$k.img" "$k"
    ntfs_manifest "$work/ntfs-$k.img" >"$work/ntfs-$k.manifest"
  fi
  if want_fat; then make_fat "$work/fat-$k.img" "$k"; fi
done

fresh() { echo "rm -f '$2' && cp --sparse=never '$1' '$2'"; }
# row KEY NAME PREPARE ARGV...: one measure_fresh line; the best run's figures kept in $dir/KEY;
# with ROW_CHECK set, that shell command judges each run's result.
row() {
  local key=$1
  shift
  MEASURE_BEST=$dir/$key.best measure_fresh "$1" "$2" "${ROW_CHECK:-}" "${@:3}"
}
ratio() {
  python3 - "$dir/$1.best" "$dir/$2.best" "$3" <<'EOF'
import sys
a, b = (open(p).read().split() for p in sys.argv[1:3])
print("  %-32s wall %.2f  CPU %.2f" % (sys.argv[3], float(a[0]) / float(b[0]), float(a[1]) / max(float(b[1]), 1e-3)))
EOF
}

for store in $stores; do
  if [[ $store == tmpfs ]]; then
    mount -t tmpfs -o size=6G tmpfs "$tmpfs"
    dir=$tmpfs
  else
    dir=$work/disk
    mkdir -p "$dir"
  fi
  for k in $sizes; do
    ntfs=$work/ntfs-$k.img fat=$work/fat-$k.img run=$dir/run.img out=$dir/out.img src=$dir/src.img
    sectors=$(((k << 30) / 512))
    echo "== ${k} GiB images on $store ($(stat -f -c %T "$dir"))"
    echo "run                                    wall        CPU      peak RSS     written"
    if want ntfs-shrink; then
      ROW_CHECK="'$work/check_ntfs.sh' '$run' '$work/ntfs-$k.manifest' $((sectors * 6 / 10 * 512))"
      for b in "${binaries[@]}"; do
        key=${b%%=*} bin=${b#*=}
        row ntfs$key "orvik$key resize NTFS to 60 %" "$(fresh "$ntfs" "$run")" \
          sh -c '"$0" resize "$1" --size "$2" && sync "$1"' "$bin" "$run" $((sectors * 6 / 10))
      done
      row ntfs-peer "ntfsresize -s to 60 %" "$(fresh "$ntfs" "$run")" \
        sh -c 'ntfsresize -f -f -s "$1" "$0" >/dev/null && sync "$0"' "$run" $((sectors * 6 / 10 * 512))
      ROW_CHECK=
    fi
    if want fat-shrink; then
      for b in "${binaries[@]}"; do
        key=${b%%=*} bin=${b#*=}
        row fat$key "orvik$key resize FAT32 to 60 %" "$(fresh "$fat" "$run")" \
          sh -c '"$0" resize "$1" --start 2048 --size "$2" && sync "$1"' "$bin" "$run" $((sectors * 6 / 10))
      done
      row fat-peer "fatresize -s to 60 %" "$(fresh "$fat" "$run")" \
        sh -c 'fatresize -f -q -n 1 -s "$1" "$0" && sync "$0"' "$run" $(((k << 30) * 6 / 10))
    fi
    rm -f "$run"
    if want ntfs-image; then
      cp --sparse=never "$ntfs" "$src"
      for b in "${binaries[@]}"; do
        key=${b%%=*} bin=${b#*=}
        row image-ntfs$key "orvik$key image NTFS" "rm -f '$out'" "$bin" image "$src" "$out"
      done
      row image-ntfs-peer "partclone.ntfs -c -a0" "rm -f '$out'" partclone.ntfs -c -a0 -s "$src" -O "$out"
      rm -f "$src"
    fi
    if want fat-image; then
      dd if="$fat" of="$src" bs=4M skip=$((2048 * 512)) iflag=skip_bytes status=none
      for b in "${binaries[@]}"; do
        key=${b%%=*} bin=${b#*=}
        row image-fat$key "orvik$key image FAT32" "rm -f '$out'" "$bin" image "$src" "$out"
      done
      row image-fat-peer "partclone.fat -c -a0" "rm -f '$out'" partclone.fat -c -a0 -s "$src" -O "$out"
      rm -f "$src" "$out"
    fi
    for b in "${binaries[@]}"; do
      key=${b%%=*}
      echo "orvik$key / peer:"
      if want ntfs-shrink; then ratio ntfs$key ntfs-peer "NTFS shrink to 60 %"; fi
      if want fat-shrink; then ratio fat$key fat-peer "FAT32 shrink to 60 %"; fi
      if want ntfs-image; then ratio image-ntfs$key image-ntfs-peer "NTFS image"; fi
      if want fat-image; then ratio image-fat$key image-fat-peer "FAT32 image"; fi
    done
    rm -f "$dir"/*.best
  done
  if [[ $store == tmpfs ]]; then umount "$tmpfs"; fi
done
