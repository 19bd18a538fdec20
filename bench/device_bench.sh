#!/usr/bin/env bash
# Times `application list` and `platform health` through zarnctl against a local HTTPS device with
# a self-signed certificate whose key is recorded (bench/device_server.py), beside one `curl -sk`
# request with the same token to the same endpoint, the runs interleaved. Prints one
# "name: value" line per figure (medians of --runs runs, wall and CPU seconds), the ratios to
# curl, and whether each command stays within 1.15 times curl's wall time.
#
#   bench/device_bench.sh [--runs N] [--workdir DIR] [--keep]
#
# ZARNCTL names the executable (default build/zarnctl, built with scripts/build.sh when missing).
set -euo pipefail

usage() { sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

runs=21
workdir=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 >&2 ;;
  esac
done
. "$(dirname "$0")/bench_lib.sh"
bench_setup "python3 curl openssl sort" device-bench

# A device that nobody signed, as most are.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=device \
  -keyout "$workdir/device.key" -out "$workdir/device.crt" 2>/dev/null
python3 "$here/device_server.py" "$workdir/device.crt" "$workdir/device.key" >"$workdir/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$workdir/port" ] && break; sleep 0.1; done
port=$(head -n1 "$workdir/port")
[ -n "$port" ] || { echo "the device did not start" >&2; exit 1; }

bench_profile "$port" https

zarnctl() { HOME=$workdir/home TMPDIR=$workdir/home/tmp "$exe" --non-interactive-mode "$@"; }

# The first command records the device's key; every timed run finds it recorded.
zarnctl application list >/dev/null 2>&1 || { echo "zarnctl application list failed" >&2; exit 1; }
grep -q "^127.0.0.1:$port SHA256:" "$workdir/home/.zarnctl_known_hosts" ||
  { echo "the device's key was not recorded" >&2; exit 1; }

# One run: "<wall s> <CPU s>" of the command, which must succeed.
measure() {
  local result=$workdir/result
  python3 "$here/measure.py" "$result" "$@" >/dev/null 2>&1
  read -r wall _ code cpu <"$result"
  [ "$code" = 0 ] || { echo "failed ($code): $*" >&2; exit 1; }
  echo "$wall $cpu"
}

export -f zarnctl
export exe workdir
url=https://127.0.0.1:$port${prefix}
names=(zarnctl_list curl_list zarnctl_health curl_health)
commands=(
  "zarnctl application list"
  "curl -sk -H 'X-Token-Id: bench-token' -o /dev/null '${url}apps'"
  "zarnctl platform health"
  "curl -sk -H 'X-Token-Id: bench-token' -o /dev/null '${url}platform/health'"
)
declare -A walls cpus
for _ in $(seq "$runs"); do
  for i in "${!names[@]}"; do
    read -r wall cpu < <(measure bash -c "${commands[$i]}")
    walls[${names[$i]}]+="$wall "
    cpus[${names[$i]}]+="$cpu "
  done
done
# Each figure also counts the bash that runs the command, the same for zarnctl and curl.
median() { printf '%s\n' $1 | sort -g | sed -n "$(((runs + 1) / 2))p"; }
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / max(float(sys.argv[2]), 1e-6):.2f}')" "$1" "$2"; }
echo "runs: $runs"
for name in "${names[@]}"; do
  echo "${name}_s: $(median "${walls[$name]}")"
  echo "${name}_cpu_s: $(median "${cpus[$name]}")"
done
for kind in list health; do
  w=$(median "${walls[zarnctl_$kind]}")
  cw=$(median "${walls[curl_$kind]}")
  echo "${kind}_time_ratio: $(ratio "$w" "$cw")"
  echo "${kind}_cpu_ratio: $(ratio "$(median "${cpus[zarnctl_$kind]}")" "$(median "${cpus[curl_$kind]}")")"
  within=$(python3 -c "import sys; print('yes' if float(sys.argv[1]) <= 1.15 * float(sys.argv[2]) else 'no')" "$w" "$cw")
  echo "${kind}_within_1.15x: $within"
done
