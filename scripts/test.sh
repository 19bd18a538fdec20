#!/usr/bin/env bash
# Builds everything and runs every test. With CI=true (or ZARN_SANITIZE_PASS=1) a second pass runs
# under AddressSanitizer and UBSan; ZARN_SANITIZE_PASS=0 skips it. Extra arguments go to ctest
# (for example -R Logger).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

BUILD_DIR=build bash scripts/build.sh -DZARN_WERROR="${ZARN_WERROR:-OFF}"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 "$@"

sanitize=${ZARN_SANITIZE_PASS:-}
if [ -z "$sanitize" ] && [ "${CI:-}" = "true" ]; then sanitize=1; fi
if [ "$sanitize" = "1" ] || [ "$sanitize" = "true" ]; then
  # -O1 keeps the instrumented tests fast enough for CI while still catching what -O0 would.
  BUILD_DIR=build-asan BUILD_TYPE=Debug bash scripts/build.sh -DZARN_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "-DCMAKE_C_FLAGS_DEBUG=-g -O1"
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 "$@"
fi
