# Set-up that the device benches share; sourced after their options are read (runs, workdir, keep).
# Sets here, root and exe (built when missing), checks the programs named in $1, makes the work
# folder (prefix $2) and removes it and the bench's server (server_pid) on every way out.
bench_setup() {
  local tools=$1 prefix=$2
  case "$runs" in
    ''|*[!0-9]*) echo "--runs takes a whole number" >&2; exit 2 ;;
  esac
  [ "$runs" -ge 1 ] || { echo "--runs must be at least 1" >&2; exit 2; }
  here=$(cd "$(dirname "$0")" && pwd)
  root=$(cd "$here/.." && pwd)
  exe=${ZARNCTL:-$root/build/zarnctl}
  if [ ! -x "$exe" ]; then
    echo "building $exe" >&2
    bash "$root/scripts/build.sh" >&2
  fi
  local tool
  for tool in $tools; do
    command -v "$tool" >/dev/null || { echo "missing program: $tool" >&2; exit 2; }
  done
  if [ -z "$workdir" ]; then
    workdir=$(mktemp -d "${TMPDIR:-/tmp}/$prefix.XXXXXX")
  else
    mkdir -p "$workdir"
  fi
  server_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "$keep" = 0 ]; then rm -rf "$workdir"; fi
}

# The profile of the bench's device at 127.0.0.1:$1, with scheme $2, under $workdir/home; sets
# prefix, the API prefix that the device answers under.
bench_profile() {
  prefix=/zarn/api/v2/hosting/
  mkdir -p "$workdir/home/tmp"
  cat >"$workdir/home/.zarnctlcfg.yaml" <<YAML
global:
  version: "1.0"
  active: default
  debug: false
profiles:
  default:
    host_ip: 127.0.0.1
    host_port: $1
    auth_keys: YWRtaW46YmVuY2g=
    auth_token: bench-token
    api_prefix: $prefix
    url_scheme: $2
YAML
  chmod 600 "$workdir/home/.zarnctlcfg.yaml"
}

# A home under $1 (and $1/../tmp) whose configuration is valid, so that no first-run prompt runs,
# for the benches that work offline.
bench_offline_home() {
  mkdir -p "$1" "$1/../tmp"
  cat >"$1/.zarnctlcfg.yaml" <<'YAML'
global:
  version: "1.0"
  active: default
  debug: false
author:
  name: bench
  link: https://bench.invalid
profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, auth_keys: "", auth_token: "", local_repo: /data/apps, api_prefix: /api/v1/hosting/, url_scheme: https, ssh_port: 2222, rsa_key: "", certificate: "", cpu_architecture: "", middleware: {mw_ip: "", mw_port: "", mw_baseuri: "", mw_urlscheme: "", mw_access_token: ""}}}
YAML
}

# A private work folder named $1.XXXXXX below $workdir (or TMPDIR) in $work, removed on every way
# out unless $keep is 1 (then its name is printed).
bench_private_work() {
  if [ -n "$workdir" ]; then
    mkdir -p "$workdir"
    work=$(mktemp -d "$workdir/$1.XXXXXX")
  else
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  fi
  trap '[ "$keep" = 1 ] && echo "work directory: $work" >&2 || rm -rf "$work"' EXIT
}
