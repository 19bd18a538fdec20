#!/usr/bin/env bash
# Builds zarnctl and packages the first example project under examples/ (or prints the version
# when there is none yet). It runs with a scratch HOME holding a minimal configuration, so the
# first-run questions are skipped and your own ~/.zarnctlcfg.yaml is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
BUILD_DIR=$BUILD_DIR bash scripts/build.sh --target zarnctl

home="$BUILD_DIR/example-home"
mkdir -p "$home"
if [ ! -f "$home/.zarnctlcfg.yaml" ]; then
  umask 077
  cat >"$home/.zarnctlcfg.yaml" <<'YAML'
global:
  version: "1.0"
  active: default
  debug: false
author:
  name: example
  link: ""
profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, api_prefix: /api/v1/hosting/, url_scheme: https}}
YAML
fi
export HOME="$PWD/$home"

example=""
if [ -d examples ]; then
  example=$(find examples -mindepth 1 -maxdepth 1 -type d | LC_ALL=C sort | head -n 1)
fi
if [ -z "$example" ]; then
  echo "No example project under examples/ yet."
  exec "$BUILD_DIR/zarnctl" -v
fi
echo "Packaging $example"
exec "$BUILD_DIR/zarnctl" package "$example"
