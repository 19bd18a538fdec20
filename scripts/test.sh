#!/usr/bin/env bash
# Builds everything and runs every test. With CI=true (or ZARN_SANITIZE_PASS=1) a second pass runs
# under AddressSanitizer and UBSan when it fits in the time budget (ZARN_CI_BUDGET seconds, 1200 by
# default; the sanitized pass is estimated at 1.3 times the first); ZARN_SANITIZE_PASS=0 skips it
# and ZARN_SANITIZE_PASS=1 forces it. BUILD_DIR (default build) names the build directory. Both
# passes build with warnings as errors (ZARN_WERROR=OFF turns that off for a local run).
# With CI=true the sources of src/ and tests/ must also be formatted as .clang-format says.
# Extra arguments go to ctest (for example -R Logger).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
start=$SECONDS
build_dir=${BUILD_DIR:-build}

if [ "${CI:-}" = "true" ]; then
  # Before the build: a badly formatted file fails the run at once.
  bash scripts/install-deps.sh
  find src tests \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z | xargs -0 clang-format --dry-run -Werror
fi

werror=${ZARN_WERROR:-ON}
BUILD_DIR=$build_dir bash scripts/build.sh -DZARN_WERROR="$werror"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 "$@"

sanitize=${ZARN_SANITIZE_PASS:-}
if [ -z "$sanitize" ] && [ "${CI:-}" = "true" ]; then
  sanitize=1
  first=$((SECONDS - start))
  budget=${ZARN_CI_BUDGET:-1200}
  if [ $((first + first * 13 / 10)) -gt "$budget" ]; then
    echo "Skipping the sanitizer pass: the first pass took ${first}s of a ${budget}s budget."
    sanitize=0
  fi
fi
if [ "$sanitize" = "1" ] || [ "$sanitize" = "true" ]; then
  # -O1: the instrumented tests run several times faster than at -O0.
  BUILD_DIR=$build_dir-asan BUILD_TYPE=Debug bash scripts/build.sh -DZARN_SANITIZE=ON -DZARN_WERROR="$werror" \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "-DCMAKE_C_FLAGS_DEBUG=-g -O1"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$build_dir-asan" --output-on-failure -j "$jobs" --timeout 900 "$@"
fi
