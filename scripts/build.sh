#!/usr/bin/env bash
# Configures and builds (default: everything into build/). Environment: BUILD_DIR, BUILD_TYPE,
# ZARN_WERROR (ON unless set: warnings are errors). Arguments: CMake cache options (-D...) and/or
# "--target NAME" to build one target. Every script configures through here, so that one build
# directory is always configured alike and a second script reuses what the first compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake_args=()
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target) targets+=(--target "$2"); shift 2 ;;
    *) cmake_args+=("$1"); shift ;;
  esac
done
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DZARN_WERROR="${ZARN_WERROR:-ON}" "${cmake_args[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$(nproc)" "${targets[@]}"
