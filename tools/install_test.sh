#!/usr/bin/env bash
# Installs the library as its users would (cmake --install into a scratch prefix), checks what was
# installed, builds the example of examples/volume_summary against it twice (pkg-config and the
# CMake package) and runs both on an ext4 and a FAT image.
#
# Uses a plain build of just the installed targets in build-install (ORVIK_INSTALL_BUILD_DIR),
# through ccache when it is there. Ends with "install: N passed, M failed"; exits 1 on a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
cores=$(nproc)
build=${ORVIK_INSTALL_BUILD_DIR:-$top/build-install}
example=$top/examples/volume_summary

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

# Runs a step quietly; on failure shows its output and stops.
quiet() {
  local log=$scratch/step.log
  if ! "$@" >"$log" 2>&1; then
    echo "install: '$*' failed:" >&2
    tail -n 60 "$log" >&2
    echo "install: 0 passed, 1 failed"
    exit 1
  fi
}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
quiet cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_TESTS=OFF -DORVIK_BENCH=OFF \
  -DORVIK_SANITIZE=OFF -DORVIK_TSAN=OFF -DORVIK_FUZZ=OFF -DORVIK_INSTALL_STATIC=OFF "${launcher[@]}"
quiet cmake --build "$build" -j"$cores" --target orvik orvik_cli kelbrin resource
quiet cmake --install "$build" --prefix "$prefix"

passed=0
failed=0
# check NAME COMMAND...: one check; a failure prints the command's output.
check() {
  local name=$1 log=$scratch/check.log
  shift
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "install: FAILED: $name"
    sed 's/^/  /' "$log" | tail -n 40
  fi
}

lib=$prefix/lib
version=$(sed -n 's/^project(orvik VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
major=${version%%.*}

# ---- what was installed ----
files_present() {
  local missing=0 f
  for f in "lib/liborvik.so.$version" lib/libkelbrin.so lib/libresource.so bin/orvik lib/pkgconfig/orvik.pc \
    lib/cmake/orvik/orvikConfig.cmake lib/cmake/orvik/orvikConfigVersion.cmake; do
    [[ -f "$prefix/$f" ]] || { echo "missing $f"; missing=1; }
  done
  [[ "$(readlink "$lib/liborvik.so.$major")" == "liborvik.so.$version" ]] || { echo "liborvik.so.$major is not a link to liborvik.so.$version"; missing=1; }
  [[ "$(readlink "$lib/liborvik.so")" == "liborvik.so.$major" ]] || { echo "liborvik.so is not a link to liborvik.so.$major"; missing=1; }
  return $missing
}
headers_present() {
  diff <(cd "$top/include/orvik" && ls -- *.h) <(cd "$prefix/include/orvik" && ls -- *.h)
}
# Each installed header compiles on its own with only the installed headers beside it.
headers_compile() {
  find "$prefix/include/orvik" -name '*.h' -printf '%f\n' | sort |
    xargs -P "$cores" -I{} sh -c 'printf "#include <orvik/%s>\n" "$1" |
      c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$2" -x c++ - ||
      { echo "orvik/$1 does not compile on its own"; exit 1; }' _ {} "$prefix/include"
}
soname() {
  readelf -d "$lib/liborvik.so.$version" | grep -F "Library soname: [liborvik.so.$major]"
}
catalogue_inside() {
  readelf -S -W "$lib/liborvik.so.$version" | grep -F ".orvik.resources"
}
no_static() {
  [[ ! -e "$lib/liborvik.a" && ! -e "$lib/liborvik_static.a" ]]
}
# No installed program or library searches the build or source tree; the driver searches its own
# prefix's library folder and the libraries search nothing.
search_paths() {
  local bad=0 f paths
  while IFS= read -r f; do
    readelf -h "$f" >/dev/null 2>&1 || continue
    paths=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p')
    case "$f" in
      */bin/orvik) [[ "$paths" == '$ORIGIN/../lib' ]] || { echo "$f: search path '$paths'"; bad=1; } ;;
      *) [[ -z "$paths" ]] || { echo "$f: search path '$paths'"; bad=1; } ;;
    esac
  done < <(find "$prefix" -type f)
  return $bad
}
# The text files name the prefix they were installed to, never the build or source tree.
texts_clean() {
  ! grep -rlF -e "$build" -e "$top" "$prefix/lib/pkgconfig" "$prefix/lib/cmake"
}
check "every part is installed" files_present
check "every exported header is installed" headers_present
check "every installed header compiles on its own" headers_compile
check "liborvik.so.$version has the SONAME liborvik.so.$major" soname
check "the installed library holds the message catalogue" catalogue_inside
check "the static library is not installed by default" no_static
check "no installed file searches the build tree" search_paths
check "orvik.pc and the CMake package name no build or source folder" texts_clean

# ---- the example, built twice ----
export PKG_CONFIG_PATH=$lib/pkgconfig
pc_version() { [[ "$(pkg-config --modversion orvik)" == "$version" ]]; }
pc_flags() { pkg-config --cflags --libs orvik | grep -F -- "-I$prefix/include" | grep -F -- "-L$lib"; }
check "pkg-config knows orvik $version" pc_version
check "pkg-config --cflags --libs orvik names the prefix" pc_flags
mkdir -p "$scratch/with-pkg-config"
check "the example builds with pkg-config" \
  make -C "$scratch/with-pkg-config" -f "$example/Makefile" CXXFLAGS="-O1 -Werror"
with_cmake() {
  cmake -S "$example" -B "$scratch/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS=-Werror && cmake --build "$scratch/with-cmake"
}
check "the example builds with find_package" with_cmake
unset PKG_CONFIG_PATH
programs=("$scratch/with-pkg-config/volume_summary" "$scratch/with-cmake/volume_summary" "$prefix/bin/orvik")

# ldd resolves liborvik.so.0 from the prefix.
resolves_from_prefix() {
  local found
  found=$(ldd "$1" | awk -v name="liborvik.so.$major" '$1 == name { print $3 }')
  echo "liborvik.so.$major => ${found:-not found}"
  [[ -n "$found" && "$(realpath "$found")" == "$(realpath "$lib/liborvik.so.$major")" ]]
}
for program in "${programs[@]}"; do
  check "${program#"$scratch/"} loads liborvik.so.$major from the prefix" resolves_from_prefix "$program"
done

# ---- runs on an ext4 and a FAT image ----
mkdir -p "$scratch/tree/folder"
echo "a file of the example volume" >"$scratch/tree/folder/note.txt"
truncate -s 16M "$scratch/ext4.img" "$scratch/fat.img"
quiet mke2fs -q -F -t ext4 -O ^metadata_csum,^metadata_csum_seed,^orphan_file -d "$scratch/tree" "$scratch/ext4.img"
quiet mkfs.fat -F 16 -n EXAMPLE "$scratch/fat.img"
# summary PROGRAM IMAGE TYPE: the example runs on the library of the project's version, names the
# type and finds the volume sound.
summary() {
  local output
  output=$("$1" "$2")
  echo "$output"
  grep -qx "library: liborvik $version" <<<"$output" && grep -qx "type: $3" <<<"$output" &&
    grep -qx "sound: yes" <<<"$output"
}
# The installed driver runs and names the type.
driver_info() {
  local output
  output=$("$prefix/bin/orvik" info "$1")
  echo "$output"
  grep -qw -- "$2" <<<"$output"
}
for image in ext4:ext4 fat:vfat; do
  name=${image%%:*} type=${image#*:}
  for program in "${programs[@]:0:2}"; do
    check "${program#"$scratch/"} on the $name image" summary "$program" "$scratch/$name.img" "$type"
  done
  check "the installed orvik on the $name image" driver_info "$scratch/$name.img" "$type"
done

echo "install: $passed passed, $failed failed"
((failed == 0))
