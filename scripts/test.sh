#!/usr/bin/env bash
# Builds everything and runs every test; in CI a second pass runs under ASan and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
BUILD_DIR=build bash scripts/build.sh -DZARN_WERROR=${ZARN_WERROR:-OFF}
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
if [ "${ZARN_SANITIZE_PASS:-${CI:-}}" = "true" ] || [ "${ZARN_SANITIZE_PASS:-}" = "1" ]; then
  BUILD_DIR=build-asan BUILD_TYPE=Debug bash scripts/build.sh -DZARN_SANITIZE=ON
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
fi
