#!/usr/bin/env bash
# Times `zarnctl package --skip-signing` on a generated project against two references over the
# same files: `tar -cf - . | pigz -p N -6` beside `sha256sum` (both running at once), and the
# serial `tar -czf` followed by `sha256sum`. Prints one "name: value" line per figure for each
# core count, then checks the package it made.
#
#   bench/package_bench.sh [--layout mixed|small-large|incompressible] [--size-mib N] [--seed N]
#                          [--cores LIST] [--runs N] [--workdir DIR] [--keep]
#
# --layout small-large: 2,000 small text files of about 1.4 KB and six 24 MiB files (three
# random, three repetitive), where staging, the per-file work and the ordered output weigh
# most; mixed (the default): a project of --size-mib MiB; incompressible: --size-mib MiB of
# random and gzip-compressed files. Each layout has its limits for the ratios (target_ lines).
# --cores "8 2" (the default) pins every command to the first N cores with taskset, one set of
# figures per count; counts above the machine's are skipped. Package and pigz run --runs times
# each (default 3) and their medians are printed; size_ratio_pigz compares the inner archive
# with pigz's output. The package is synced to the disk before it is renamed into place, the
# references' output is not: package_disk_floor_s, the time the disk takes to take the package's
# bytes with a sync, is a floor for the package's wall time on a slow disk.
# ZARNCTL names the executable (default build/zarnctl, built with scripts/build.sh when missing).
set -euo pipefail

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

layout=mixed
size_mib=1024
seed=1
cores="8 2"
runs=3
workdir=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --layout) layout=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 >&2 ;;
  esac
done
case "$size_mib$seed$runs${cores// /}" in
  *[!0-9]*) echo "--size-mib, --seed, --runs and --cores take whole numbers" >&2; exit 2 ;;
esac
case "$layout" in
  mixed|small-large|incompressible) ;;
  *) echo "--layout is mixed, small-large or incompressible" >&2; exit 2 ;;
esac
[ "$runs" -ge 1 ] || { echo "--runs must be at least 1" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_lib.sh"
root=$(cd "$here/.." && pwd)
exe=${ZARNCTL:-$root/build/zarnctl}
if [ ! -x "$exe" ]; then
  echo "building $exe" >&2
  bash "$root/scripts/build.sh" >&2
fi
for tool in python3 tar gzip pigz sha256sum find xargs sed taskset nproc; do
  command -v "$tool" >/dev/null || { echo "missing program: $tool (scripts/install-deps.sh installs it)" >&2; exit 2; }
done

bench_private_work zarn-bench
machine_cpus=$(nproc --all)

project=$work/project
descriptor=()
[ -f "$root/examples/paas/package.yaml" ] && descriptor=(--descriptor "$root/examples/paas/package.yaml")
nfiles=$(python3 "$here/gen_project.py" "$project" --layout "$layout" --size-mib "$size_mib" --seed "$seed" \
  "${descriptor[@]}")
project_bytes=$(find "$project" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
# The generated files reach the disk first: their writeback would otherwise compete with
# whichever command runs next, and only the package is flushed to the disk by its command.
sync

# A home with a valid configuration, so that no first-run prompt runs.
home=$work/home
bench_offline_home "$home"

# Every command starts from a warm page cache. CPU seconds are printed too: on a busy machine
# they say more than wall time.
warm() { tar -cf - -C "$project" . | cat >/dev/null; }

pin=()
# measure FILE COMMAND...: runs it pinned; appends "<wall s> <peak KiB> <status> <CPU s>" to FILE.
measure() {
  local file=$1
  shift
  "${pin[@]}" python3 "$here/measure.py" "$work/one.time" "$@"
  cat "$work/one.time" >>"$file"
}
# median FILE COLUMN: the median of one column of the figures (the upper one of an even count).
median() { awk -v c="$2" '{print $c}' "$1" | sort -g | awk '{v[NR] = $1} END {print v[int(NR / 2) + 1]}'; }
failed_runs() { awk '$3 != 0' "$1" | wc -l; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
verdict() { awk -v r="$1" -v l="$2" 'BEGIN {print (r <= l) ? "met" : "missed"}'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

echo "project_layout: $layout"
echo "project_bytes: $project_bytes"
echo "project_files: $nfiles"
echo "seed: $seed"
echo "runs: $runs"
echo "load_average_start: $(load)"
peak_kib=0
for n in $cores; do
  if [ "$n" -lt 1 ] || [ "$n" -gt "$machine_cpus" ]; then
    echo "cores_$n: skipped (the machine has $machine_cpus)"
    continue
  fi
  pin=(taskset -c "0-$((n - 1))")
  rm -f "$work"/*.times
  for _ in $(seq "$runs"); do
    warm
    (cd "$project" && HOME=$home TMPDIR=$work/tmp measure "$work/pkg.times" "$exe" package --skip-signing . \
      </dev/null >"$work/package.log" 2>&1)
    # Out of the project, so that the references do not archive it.
    [ -f "$project/package.tar" ] && mv "$project/package.tar" "$work/package.tar"
    warm
    # shellcheck disable=SC2016
    measure "$work/pigz.times" sh -c '
      cd "$1" || exit 1
      tar -cf - . | pigz -p "$2" -6 >"$3" &
      find . -type f -print0 | xargs -0 sha256sum >"$4" || exit 1
      wait $! || exit 1' sh "$project" "$n" "$work/pigz.tar.gz" "$work/pigz.sha256"
  done
  if [ "$(failed_runs "$work/pkg.times")" != 0 ] || [ ! -f "$work/package.tar" ]; then
    echo "zarnctl package failed:" >&2
    tail -20 "$work/package.log" >&2
    exit 1
  fi
  # The serial reference is slow on a large project; once per core count is enough.
  warm
  measure "$work/tar.times" tar -czf "$work/baseline.tar.gz" -C "$project" .
  # shellcheck disable=SC2016
  measure "$work/sum.times" sh -c 'cd "$1" && find . -type f -print0 | xargs -0 sha256sum >"$2"' sh "$project" \
    "$work/baseline.sha256"
  for f in pigz tar sum; do
    [ "$(failed_runs "$work/$f.times")" = 0 ] || { echo "reference $f failed" >&2; exit 1; }
  done

  pkg_s=$(median "$work/pkg.times" 1)
  pkg_cpu=$(median "$work/pkg.times" 4)
  pkg_kib=$(median "$work/pkg.times" 2)
  pigz_s=$(median "$work/pigz.times" 1)
  pigz_cpu=$(median "$work/pigz.times" 4)
  read -r tar_s _ _ tar_cpu <"$work/tar.times"
  read -r sum_s _ _ sum_cpu <"$work/sum.times"
  serial_s=$(awk -v a="$tar_s" -v b="$sum_s" 'BEGIN {printf "%.3f", a + b}')
  serial_cpu=$(awk -v a="$tar_cpu" -v b="$sum_cpu" 'BEGIN {printf "%.3f", a + b}')
  max_kib=$(awk '$2 > m {m = $2} END {print m + 0}' "$work/pkg.times")
  [ "$max_kib" -gt "$peak_kib" ] && peak_kib=$max_kib
  wall_pigz=$(ratio "$pkg_s" "$pigz_s")
  cpu_pigz=$(ratio "$pkg_cpu" "$pigz_cpu")

  p=cores_${n}_
  echo "${p}package_wall_s: $pkg_s"
  echo "${p}package_cpu_s: $pkg_cpu"
  echo "${p}package_peak_rss_mib: $(mib "$pkg_kib")"
  echo "${p}package_bytes: $(stat -c %s "$work/package.tar")"
  artifacts_bytes=$(tar -tvf "$work/package.tar" artifacts.tar.gz | awk '{print $3}')
  echo "${p}artifacts_bytes: $artifacts_bytes"
  echo "${p}pigz_wall_s: $pigz_s"
  echo "${p}pigz_cpu_s: $pigz_cpu"
  echo "${p}pigz_bytes: $(stat -c %s "$work/pigz.tar.gz")"
  echo "${p}size_ratio_pigz: $(awk -v a="$artifacts_bytes" -v b="$(stat -c %s "$work/pigz.tar.gz")" \
    'BEGIN {printf "%.5f", a / b}')"
  echo "${p}serial_wall_s: $serial_s"
  echo "${p}serial_cpu_s: $serial_cpu"
  echo "${p}wall_ratio_pigz: $wall_pigz"
  echo "${p}cpu_ratio_pigz: $cpu_pigz"
  echo "${p}wall_ratio_serial: $(ratio "$pkg_s" "$serial_s")"
  limit=""
  cpu_limit=0.45
  [ "$n" -ge 8 ] && limit=0.5
  [ "$n" -le 2 ] && limit=0.6
  if [ "$layout" = small-large ]; then
    cpu_limit=0.3
    [ "$n" -ge 8 ] && limit=0.45
  fi
  [ -n "$limit" ] && echo "${p}target_wall_ratio_pigz: $(verdict "$wall_pigz" "$limit") (limit $limit)"
  echo "${p}target_cpu_ratio_pigz: $(verdict "$cpu_pigz" "$cpu_limit") (limit $cpu_limit)"
  echo "${p}load_average: $(load)"
done
pin=()
if [ -f "$work/package.tar" ]; then
  rm -f "$work/floor.times"
  measure "$work/floor.times" dd if="$work/package.tar" of="$work/floor.bin" bs=1M conv=fsync status=none
  if [ "$(failed_runs "$work/floor.times")" = 0 ]; then
    echo "package_disk_floor_s: $(median "$work/floor.times" 1)"
  else
    echo "package_disk_floor_s: failed (dd could not write and sync a copy of the package)"
  fi
  rm -f "$work/floor.bin"
fi
echo "package_peak_rss_mib: $(mib "$peak_kib")"
echo "target_peak_rss: $(awk -v k="$peak_kib" 'BEGIN {print (k < 64 * 1024) ? "met" : "missed"}') (limit 64 MiB)"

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
[ -f "$work/package.tar" ] || { echo "no package was built" >&2; exit 1; }
unpacked=$work/unpacked
mkdir -p "$unpacked/artifacts"
check tar_t tar -tf "$work/package.tar"
check tar_x tar -xf "$work/package.tar" -C "$unpacked"
check gzip_t gzip -t "$unpacked/artifacts.tar.gz"
check tar_tz tar -tzf "$unpacked/artifacts.tar.gz"
check tar_xz tar -xzf "$unpacked/artifacts.tar.gz" -C "$unpacked/artifacts"
check package_mf verify_manifest "$unpacked" "$unpacked/package.mf"
check artifacts_mf verify_manifest "$unpacked/artifacts" "$unpacked/artifacts.mf"
check artifacts_complete test "$(wc -l <"$unpacked/artifacts.mf")" -eq "$((nfiles - 1))"
exit "$failed"
