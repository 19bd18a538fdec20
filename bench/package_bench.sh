#!/usr/bin/env bash
# Times `zarnctl package` against `tar -czf` plus `sha256sum` of every file on the same generated
# project, prints one "name: value" line per figure, then checks the package it made.
#
#   bench/package_bench.sh [--size-mib N] [--seed N] [--cpus LIST] [--workdir DIR] [--keep]
#
# --cpus pins both sides with taskset (e.g. --cpus 0,1 for a two-core figure). ZARNCTL names the
# executable (default build/zarnctl, built with scripts/build.sh when missing).
set -euo pipefail

usage() { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

size_mib=1024
seed=1
cpus=""
workdir=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 >&2 ;;
  esac
done
case "$size_mib$seed" in *[!0-9]*) echo "--size-mib and --seed take whole numbers" >&2; exit 2 ;; esac

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
exe=${ZARNCTL:-$root/build/zarnctl}
if [ ! -x "$exe" ]; then
  echo "building $exe" >&2
  bash "$root/scripts/build.sh" >&2
fi
for tool in python3 tar gzip sha256sum find xargs sed; do
  command -v "$tool" >/dev/null || { echo "missing program: $tool" >&2; exit 2; }
done

if [ -n "$workdir" ]; then
  mkdir -p "$workdir"
  work=$(mktemp -d "$workdir/zarn-bench.XXXXXX")
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/zarn-bench.XXXXXX")
fi
cleanup() { [ "$keep" = 1 ] && echo "work directory: $work" >&2 || rm -rf "$work"; }
trap cleanup EXIT

pin=()
if [ -n "$cpus" ]; then
  command -v taskset >/dev/null || { echo "missing program: taskset" >&2; exit 2; }
  pin=(taskset -c "$cpus")
fi
ncpu=$("${pin[@]}" nproc)

project=$work/project
descriptor=()
[ -f "$root/examples/paas/package.yaml" ] && descriptor=(--descriptor "$root/examples/paas/package.yaml")
nfiles=$(python3 "$here/gen_project.py" "$project" --size-mib "$size_mib" --seed "$seed" "${descriptor[@]}")
project_bytes=$(find "$project" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')

# A home with a valid configuration, so that no first-run prompt runs.
home=$work/home
mkdir -p "$home" "$work/tmp"
cat >"$home/.zarnctlcfg.yaml" <<'EOF'
global:
  version: "1.0"
  active: default
  debug: false
author:
  name: bench
  link: https://bench.invalid
profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, auth_keys: "", auth_token: "", local_repo: /data/apps, api_prefix: /api/v1/hosting/, url_scheme: https, ssh_port: 2222, rsa_key: "", certificate: "", cpu_architecture: "", middleware: {mw_ip: "", mw_port: "", mw_baseuri: "", mw_urlscheme: "", mw_access_token: ""}}}
EOF

# Both sides start from a warm page cache. CPU seconds are printed too: on a busy machine they
# say more than wall time.
tar -cf - -C "$project" . | cat >/dev/null

# measure NAME COMMAND...: runs it pinned; its figures land in $work/NAME.time.
measure() {
  local name=$1
  shift
  "${pin[@]}" python3 "$here/measure.py" "$work/$name.time" "$@"
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

measure tar tar -czf "$work/baseline.tar.gz" -C "$project" .
measure sum sh -c 'cd "$1" && find . -type f -print0 | xargs -0 sha256sum >"$2"' sh "$project" "$work/baseline.sha256"
read -r tar_s tar_kib tar_rc tar_cpu <"$work/tar.time"
read -r sum_s sum_kib sum_rc sum_cpu <"$work/sum.time"
[ "$tar_rc" = 0 ] && [ "$sum_rc" = 0 ] || { echo "baseline failed (tar $tar_rc, sha256sum $sum_rc)" >&2; exit 1; }

(cd "$project" && HOME=$home TMPDIR=$work/tmp measure pkg "$exe" package . </dev/null >"$work/package.log" 2>&1)
read -r pkg_s pkg_kib pkg_rc pkg_cpu <"$work/pkg.time"
if [ "$pkg_rc" != 0 ] || [ ! -f "$project/package.tar" ]; then
  echo "zarnctl package failed with status $pkg_rc:" >&2
  tail -20 "$work/package.log" >&2
  exit 1
fi

base_s=$(awk -v a="$tar_s" -v b="$sum_s" 'BEGIN {printf "%.3f", a + b}')
base_kib=$((tar_kib > sum_kib ? tar_kib : sum_kib))
wall_ratio=$(awk -v a="$pkg_s" -v b="$base_s" 'BEGIN {printf "%.3f", a / b}')
rss_ratio=$(awk -v a="$pkg_kib" -v b="$base_kib" 'BEGIN {printf "%.2f", a / b}')

echo "project_bytes: $project_bytes"
echo "project_files: $nfiles"
echo "seed: $seed"
echo "cpus: ${cpus:-all} ($ncpu)"
echo "package_wall_s: $pkg_s"
echo "package_cpu_s: $pkg_cpu"
echo "package_peak_rss_mib: $(mib "$pkg_kib")"
echo "package_bytes: $(stat -c %s "$project/package.tar")"
echo "baseline_tar_czf_wall_s: $tar_s"
echo "baseline_sha256sum_wall_s: $sum_s"
echo "baseline_wall_s: $base_s"
echo "baseline_cpu_s: $(awk -v a="$tar_cpu" -v b="$sum_cpu" 'BEGIN {printf "%.3f", a + b}')"
echo "baseline_peak_rss_mib: $(mib "$base_kib")"
echo "baseline_bytes: $(stat -c %s "$work/baseline.tar.gz")"
echo "wall_ratio: $wall_ratio"
echo "peak_rss_ratio: $rss_ratio"

limit=""
[ "$ncpu" -ge 8 ] && limit=0.5
[ "$ncpu" -le 2 ] && limit=1.0
if [ -n "$limit" ]; then
  verdict=$(awk -v r="$wall_ratio" -v l="$limit" 'BEGIN {print (r <= l) ? "met" : "missed"}')
  echo "target_wall_ratio: $verdict (limit $limit on $ncpu cores)"
fi
verdict=$(awk -v k="$pkg_kib" 'BEGIN {print (k < 128 * 1024) ? "met" : "missed"}')
echo "target_peak_rss: $verdict (limit 128 MiB)"

# The package must be a sound archive whose manifests match its content.
failed=0
check() {
  local name=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    echo "check_$name: ok"
  else
    echo "check_$name: FAILED"
    sed 's/^/  /' "$work/check.log" | head -10
    failed=1
  fi
}
# Manifest lines are "SHA256(name)= hex"; sha256sum -c reads "hex  name".
verify_manifest() {
  local dir=$1 manifest=$2
  [ -s "$manifest" ] || { echo "empty manifest $manifest"; return 1; }
  sed -E 's/^SHA256\((.*)\)= ([0-9a-f]{64})$/\2  \1/' "$manifest" | (cd "$dir" && sha256sum -c --quiet --strict)
}
unpacked=$work/unpacked
mkdir -p "$unpacked/artifacts"
check tar_t tar -tf "$project/package.tar"
check tar_x tar -xf "$project/package.tar" -C "$unpacked"
check gzip_t gzip -t "$unpacked/artifacts.tar.gz"
check tar_tz tar -tzf "$unpacked/artifacts.tar.gz"
check tar_xz tar -xzf "$unpacked/artifacts.tar.gz" -C "$unpacked/artifacts"
check package_mf verify_manifest "$unpacked" "$unpacked/package.mf"
check artifacts_mf verify_manifest "$unpacked/artifacts" "$unpacked/artifacts.mf"
check artifacts_complete test "$(wc -l <"$unpacked/artifacts.mf")" -eq "$((nfiles - 1))"
exit "$failed"
