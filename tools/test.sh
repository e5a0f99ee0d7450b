#!/usr/bin/env bash
# Runs the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, then installs the
# library into a scratch prefix and builds and runs the example against it, then runs the thread
# tests under ThreadSanitizer and every libFuzzer target for a bounded time.
#
# Arguments go to the ctest of the first stage. ORVIK_SKIP_INSTALL=1, ORVIK_SKIP_TSAN=1 and
# ORVIK_SKIP_FUZZ=1 leave out the install, the ThreadSanitizer and the libFuzzer stage (for quick
# local runs; CI runs all four).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
bash "$here/setup.sh"
cores=$(nproc)

# ---- 1. AddressSanitizer + UndefinedBehaviorSanitizer: every test ----
build=${ORVIK_BUILD_DIR:-$top/build-asan}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_SANITIZE=ON >/dev/null
cmake --build "$build" -j"$cores"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure -j"$cores" "$@")

# ---- 2. Install and consume: cmake --install, the example built with pkg-config and CMake ----
# A plain build of the installed targets (tools/install_test.sh); ends "install: N passed, M failed".
if [[ "${ORVIK_SKIP_INSTALL:-0}" != 1 ]]; then
  bash "$here/install_test.sh"
fi

# ---- 3. ThreadSanitizer: the thread tests ----
# A test runs here when its suite or test name matches this pattern, so name
# every test that exercises threads, locks, events, semaphores, job queues or
# progress reporting with one of these words (e.g. "JobQueue.StopsAtFirstError",
# "BlockCache.ConcurrentReaders"). Only the test programs (one per test folder)
# that hold such a test are built.
thread_pattern='Thread|Event|Semaphore|Mutex|JobQueue|Progress|Concurr'
if [[ "${ORVIK_SKIP_TSAN:-0}" != 1 ]]; then
  tsan_targets=()
  while IFS= read -r dir; do
    rel=${dir#"$top/tests/"}
    case "$rel" in support | support/* | vm | vm/* | fixtures | fixtures/*) continue ;; esac
    if grep -Eq "^[[:space:]]*(TYPED_)?TEST(_F|_P)?\([^)]*($thread_pattern)" "$dir"/*.cpp; then
      tsan_targets+=("test_${rel//\//_}")
    fi
  done < <(find "$top/tests" -mindepth 2 -name '*.cpp' -printf '%h\n' | sort -u)
  if ((${#tsan_targets[@]})); then
    tsan_build=$top/build-tsan
    cmake -S "$top" -B "$tsan_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_TSAN=ON \
      -DORVIK_BENCH=OFF >/dev/null
    cmake --build "$tsan_build" -j"$cores" --target "${tsan_targets[@]}"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}
    # Without address randomisation: ThreadSanitizer refuses some layouts that
    # kernels with high randomisation entropy produce.
    (cd "$tsan_build" && setarch "$(uname -m)" -R \
      ctest --output-on-failure -j"$cores" -R "$thread_pattern")
  fi
fi

# ---- 4. libFuzzer: every fuzz_* program, each for a bounded time ----
if [[ "${ORVIK_SKIP_FUZZ:-0}" != 1 ]]; then
  fuzz_build=$top/build-fuzz
  CC=clang CXX=clang++ cmake -S "$top" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVIK_FUZZ=ON -DORVIK_TESTS=OFF -DORVIK_BENCH=OFF >/dev/null
  cmake --build "$fuzz_build" -j"$cores"
  mkdir -p "$fuzz_build/corpus" "$fuzz_build/artifacts" "$fuzz_build/logs"
  mapfile -t fuzzers < <(find "$fuzz_build" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
  failed=()
  run_fuzzer() {
    local program=$1 name
    name=$(basename "$program")
    mkdir -p "$fuzz_build/corpus/$name"
    "$program" -max_total_time="${ORVIK_FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="$fuzz_build/artifacts/$name-" "$fuzz_build/corpus/$name" \
      >"$fuzz_build/logs/$name.log" 2>&1
  }
  # Run them side by side, one per core.
  declare -A pids=()
  for program in "${fuzzers[@]}"; do
    while (($(jobs -rp | wc -l) >= cores)); do wait -n || true; done
    run_fuzzer "$program" &
    pids[$program]=$!
  done
  for program in "${fuzzers[@]}"; do
    if ! wait "${pids[$program]}"; then failed+=("$program"); fi
  done
  for program in "${failed[@]}"; do
    echo "FUZZ FAILURE: $(basename "$program") (log $fuzz_build/logs/$(basename "$program").log)"
    tail -n 60 "$fuzz_build/logs/$(basename "$program").log"
  done
  echo "fuzz targets run: ${#fuzzers[@]}, failed: ${#failed[@]}"
  ((${#failed[@]} == 0))
fi
