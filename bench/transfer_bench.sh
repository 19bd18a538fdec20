#!/usr/bin/env bash
# Times a core file download, an application data upload and an application install of one
# large file through zarnctl against `curl -o` and `curl -T` to the same plain HTTP endpoint
# (bench/transfer_server.py), with the peak resident memory of each. Prints one "name: value"
# line per figure (medians of --runs runs), checks that the downloaded file is the one served,
# and says whether the install stays within 1.2 times curl's time and under 64 MiB.
#
#   bench/transfer_bench.sh [--size-mib N] [--runs N] [--workdir DIR] [--keep]
#
# --size-mib: the file's size (default 1024, 1 GiB). ZARNCTL names the executable (default
# build/zarnctl, built with scripts/build.sh when missing).
set -euo pipefail

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

size_mib=1024
runs=3
workdir=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --size-mib) size_mib=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option: $1" >&2; usage 2 >&2 ;;
  esac
done
case "$size_mib$runs" in
  *[!0-9]*) echo "--size-mib and --runs take whole numbers" >&2; exit 2 ;;
esac
. "$(dirname "$0")/bench_lib.sh"
bench_setup "python3 curl cmp head sort tar" transfer-bench

big=$workdir/big.bin
head -c "$((size_mib << 20))" /dev/urandom >"$big"
mkdir -p "$workdir/home/tmp" "$workdir/zarnctl" "$workdir/curl" "$workdir/pkg"
# An LXC package of the same size: its descriptor first (the install reads it and asks the
# device nothing for this type), then the payload; uploaded unchanged.
cat >"$workdir/pkg/package.yaml" <<'YAML'
descriptor-schema-version: "2.10"
info: {name: bench, version: "1.0"}
app: {type: lxc, cpuarch: x86_64, kernel-version: "4.4", startup: {rootfs: big.bin, target: /sbin/init}}
YAML
package=$workdir/package.tar
tar -cf "$package" -C "$workdir/pkg" package.yaml -C "$workdir" big.bin
# The files just written are on disk before any run is timed, so no run pays for their write-back.
sync

python3 "$here/transfer_server.py" "$big" >"$workdir/port" &
server_pid=$!
for _ in $(seq 50); do [ -s "$workdir/port" ] && break; sleep 0.1; done
port=$(head -n1 "$workdir/port")
[ -n "$port" ] || { echo "the endpoint did not start" >&2; exit 1; }

bench_profile "$port" http

# One run: "<wall s> <peak KiB>" of the command, which must succeed.
measure() {
  local result=$workdir/result
  python3 "$here/measure.py" "$result" "$@" >/dev/null
  read -r wall peak code _ <"$result"
  [ "$code" = 0 ] || { echo "failed ($code): $*" >&2; exit 1; }
  echo "$wall $peak"
}

zarnctl() { (cd "$workdir/zarnctl" && HOME=$workdir/home TMPDIR=$workdir/home/tmp "$exe" --non-interactive-mode "$@"); }

declare -A walls peaks
run_case() {
  local name=$1
  shift
  local w=() p=()
  for _ in $(seq "$runs"); do
    read -r wall peak < <(measure "$@")
    w+=("$wall")
    p+=("$peak")
  done
  walls[$name]=$(printf '%s\n' "${w[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
  peaks[$name]=$(printf '%s\n' "${p[@]}" | sort -g | tail -n1)
}

export -f zarnctl
export exe workdir
url=http://127.0.0.1:$port
run_case zarnctl_download bash -c 'zarnctl application cores download x big.bin'
cmp "$big" "$workdir/zarnctl/x-big.bin"
run_case curl_download curl -sS -o "$workdir/curl/big.bin" "$url/big.bin"
cmp "$big" "$workdir/curl/big.bin"
rm -f "$workdir/zarnctl/x-big.bin" "$workdir/curl/big.bin"
run_case zarnctl_upload bash -c "zarnctl application appdata upload x '$big' /big.bin"
run_case curl_upload curl -sS -H "Expect:" -T "$big" -o /dev/null "$url/big.bin"
run_case zarnctl_install bash -c "zarnctl application install x '$package'"
[ -z "$(ls -A "$workdir/zarnctl")" ] || { echo "the install left files behind" >&2; exit 1; }
run_case curl_install curl -sS -H "Expect:" -T "$package" -o /dev/null "$url${prefix}apps"

ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
mib() { python3 -c "import sys; print(f'{int(sys.argv[1]) / 1024:.1f}')" "$1"; }
echo "size_mib: $size_mib"
echo "runs: $runs"
for kind in download upload install; do
  echo "zarnctl_${kind}_s: ${walls[zarnctl_$kind]}"
  echo "curl_${kind}_s: ${walls[curl_$kind]}"
  echo "${kind}_time_ratio: $(ratio "${walls[zarnctl_$kind]}" "${walls[curl_$kind]}")"
  echo "zarnctl_${kind}_peak_mib: $(mib "${peaks[zarnctl_$kind]}")"
  echo "curl_${kind}_peak_mib: $(mib "${peaks[curl_$kind]}")"
done
within=$(python3 -c "import sys; w, c, p = map(float, sys.argv[1:]); print('yes' if w <= 1.2 * c and p < 64 * 1024 else 'no')" \
  "${walls[zarnctl_install]}" "${walls[curl_install]}" "${peaks[zarnctl_install]}")
echo "install_within_1.2x_and_64mib: $within"
