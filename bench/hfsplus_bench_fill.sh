# The guest-filled HFS+ volume of 1 GiB the HFS+ benches measure on, sourced by them (bash).
#
# hfsplus_bench_fill BUILD_DIR WORK: the virtual machine's hfsplus driver fills a volume of our format
#   through BUILD_DIR/test_vm (HFS_BENCH_FILES small files, default 20000), which hands the images
#   back in WORK and stops there; sets `image` to WORK/hfsplus.img.
# hfsplus_bench_image BUILD_DIR WORK: `image` is HFS_BENCH_IMAGE when set (a guest-filled image the
#   bench only reads), else a fresh fill as above.
# Either returns 1, with the reason on stderr, when the fill fails or BUILD_DIR/orvik check does not
# pass the volume.

hfsplus_bench_fill() {
  local build=$1 work=$2
  [[ -x $build/test_vm ]] || { echo "build $build/test_vm first" >&2; return 1; }
  command -v qemu-system-x86_64 > /dev/null || { echo "qemu-system-x86_64 is needed" >&2; return 1; }
  if ! ORVIK_HFS_VM_BYTES=$((1 << 30)) ORVIK_HFS_VM_FILES=${HFS_BENCH_FILES:-20000} ORVIK_HFS_VM_KEEP=$work \
      ORVIK_HFS_VM_FILL_ONLY=1 "$build/test_vm" --gtest_filter='HfsPlusVm.GuestFilledVolumesAreChecked*' \
      > "$work/vm.log" 2>&1; then
    grep -A8 -E "Failure|#short" "$work/vm.log" | head -60 >&2
    tail -30 "$work/vm.log" >&2
    return 1
  fi
  image=$work/hfsplus.img
  hfsplus_bench_checked "$build"
}

hfsplus_bench_image() {
  local build=$1 work=$2
  if [[ -z ${HFS_BENCH_IMAGE:-} ]]; then
    hfsplus_bench_fill "$build" "$work"
    return
  fi
  image=$HFS_BENCH_IMAGE
  hfsplus_bench_checked "$build"
}

hfsplus_bench_checked() {
  "$1/orvik" check "$image" > /dev/null || { echo "the guest-filled volume does not pass the check" >&2; return 1; }
}
