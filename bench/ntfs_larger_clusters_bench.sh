#!/usr/bin/env bash
# Benchmark, run by hand: the in-place change of a populated 1 GiB NTFS volume from 512-byte to
# 4 KiB clusters with orvik resize --cluster-size, with an ntfsclone of the same volume beside it
# as a reference for the time (no peer tool changes the cluster size): the larger-cluster rows
# of bench/ntfs_resize_bench.sh alone, the same image and the same measuring.
#
# Usage: bench/ntfs_larger_clusters_bench.sh [BUILD_DIR]   (default: build; needs root for the
# ntfs-3g mount)
set -euo pipefail
NTFS_BENCH_ROWS=clusters exec "$(dirname "$0")/ntfs_resize_bench.sh" "$@"
