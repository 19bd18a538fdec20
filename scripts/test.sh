#!/usr/bin/env bash
# Builds everything and runs every test. With CI=true (or ZARN_SANITIZE_PASS=1) a second pass runs
# under AddressSanitizer and UBSan when it can end within the time budget: ZARN_CI_BUDGET seconds,
# by default CI's 90 minutes less 10 for a margin (4800); the sanitized pass is estimated at 1.3
# times the first. ZARN_SANITIZE_PASS=0 skips it and ZARN_SANITIZE_PASS=1 forces it; the output
# says when and why it was skipped. BUILD_DIR (default build) names the build directory. Both
# passes build with warnings as errors (ZARN_WERROR=OFF turns that off for a local run), configured
# by scripts/build.sh as scripts/package-example.sh configures them.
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

BUILD_DIR=$build_dir bash scripts/build.sh
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 600 "$@"

sanitize=${ZARN_SANITIZE_PASS:-}
first=$((SECONDS - start))
if [ -z "$sanitize" ] && [ "${CI:-}" = "true" ]; then
  budget=${ZARN_CI_BUDGET:-4800}
  estimate=$((first * 13 / 10))
  if [ $((first + estimate)) -gt "$budget" ]; then
    echo "Skipping the sanitizer pass: the first pass took ${first}s and the sanitized one, estimated at" \
      "${estimate}s, would end after $((first + estimate))s, past the budget of ${budget}s (ZARN_CI_BUDGET)."
    sanitize=0
  else
    echo "Sanitizer pass: the first pass took ${first}s; the sanitized one, estimated at ${estimate}s, fits" \
      "the budget of ${budget}s."
    sanitize=1
  fi
elif [ -z "$sanitize" ]; then
  echo "No sanitizer pass: it runs with CI=true or ZARN_SANITIZE_PASS=1."
elif [ "$sanitize" != "1" ] && [ "$sanitize" != "true" ]; then
  echo "Skipping the sanitizer pass: ZARN_SANITIZE_PASS=$sanitize."
fi
if [ "$sanitize" = "1" ] || [ "$sanitize" = "true" ]; then
  # -O1: the instrumented tests run several times faster than at -O0.
  BUILD_DIR=$build_dir-asan BUILD_TYPE=Debug bash scripts/build.sh -DZARN_SANITIZE=ON \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "-DCMAKE_C_FLAGS_DEBUG=-g -O1"
  # Leaks are detected: a test, or a zarnctl run of an end-to-end test, that leaks ends as failed.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$build_dir-asan" --output-on-failure -j "$jobs" --timeout 900 "$@"
fi
