#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need; only what is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config git
  libgtest-dev libgmock-dev
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  # The headers of the SSH library that the built-in client opens at run time (libssh-4 comes
  # with them).
  libssh-dev
  libarchive-dev zlib1g-dev libdeflate-dev
  libyaml-cpp-dev nlohmann-json3-dev libre2-dev libpugixml-dev
  libmarkdown2-dev libcpp-httplib-dev libicu-dev
  # The Boost headers (Beast, for the guide server; header-only).
  libboost-dev
  tar gzip coreutils qemu-utils python3 python3-pip
  json-schema-test-suite
  # The static archives that zarnctl links (libarchive's compression and ACL libraries).
  nettle-dev libacl1-dev libattr1-dev liblzma-dev libzstd-dev liblz4-dev libbz2-dev
  # ldd, for the start-up test.
  libc-bin
  # The formatting check of the CI run.
  clang-format
)
# Programs that only the tests and benchmarks run: a real Docker daemon and the static busybox its
# offline test images are made from; mkfs, debugfs, mount and mkisofs, isoinfo for flat images;
# the parallel gzip the packaging benchmark measures against; an SSH server and client for the
# console tests, and a terminal multiplexer that gives the built-in client a terminal; the time
# zones that the platform record tests print their local times in; GNU time, whose report gives
# the peak memory of one run of the tool in the streaming tests.
TEST_PROGRAMS=(docker.io busybox-static e2fsprogs util-linux genisoimage pigz openssh-server openssh-client tmux
  tzdata time)
OPTIONAL=(ccache)

missing=()
for p in "${PACKAGES[@]}" "${TEST_PROGRAMS[@]}" "${OPTIONAL[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" "${TEST_PROGRAMS[@]}" >/dev/null
# ccache only speeds the build up.
for p in "${OPTIONAL[@]}"; do
  $SUDO apt-get install -y -qq --no-install-recommends "$p" >/dev/null 2>&1 || true
done
