#!/usr/bin/env bash
# Packages one generated project with each executable named and on each core count, and checks
# that every run gives the same bytes: a change meant to make packaging faster must not change
# its output, whatever the number of threads.
#
#   bench/package_bytes.sh [--layout mixed|small-large|incompressible] [--size-mib N] [--seed N]
#                          [--cores LIST] [--workdir DIR] [--keep] EXECUTABLE...
#
# A package holds the time of its build (the staged copies' stamps, the metadata's build time,
# the outer members' times). The runs therefore see a fixed wall clock (a small preloaded
# library, built with cc), and the outer members' times are set to zero before hashing. Prints
# one "<executable> cores_<N>: <outer hash> <inner hash>" line per run and "bytes: same" or
# "bytes: DIFFER" (status 1). Defaults: small-large, --cores "1 2 8" (counts above the
# machine's are skipped).
set -euo pipefail

usage() { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit "${1:-0}"; }

layout=small-large
size_mib=256
seed=1
cores="1 2 8"
workdir=""
keep=0
exes=()
while [ $# -gt 0 ]; do
  case "$1" in
    --layout) layout=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) usage 0 ;;
    -*) echo "unknown option: $1" >&2; usage 2 >&2 ;;
    *) exes+=("$1"); shift ;;
  esac
done
[ "${#exes[@]}" -ge 1 ] || { echo "name at least one executable" >&2; usage 2 >&2; }
case "$size_mib$seed${cores// /}" in
  *[!0-9]*) echo "--size-mib, --seed and --cores take whole numbers" >&2; exit 2 ;;
esac
for i in "${!exes[@]}"; do
  [ -x "${exes[$i]}" ] || { echo "not an executable: ${exes[$i]}" >&2; exit 2; }
  # The runs start in the project's folder.
  exes[$i]=$(realpath "${exes[$i]}")
done
for tool in python3 cc taskset nproc; do
  command -v "$tool" >/dev/null || { echo "missing program: $tool" >&2; exit 2; }
done

here=$(cd "$(dirname "$0")" && pwd)
. "$here/bench_lib.sh"
root=$(cd "$here/.." && pwd)
bench_private_work zarn-bytes

cat >"$work/fixed_clock.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <time.h>
static const time_t FIXED = 1700000000;
int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
    ts->tv_sec = FIXED;
    ts->tv_nsec = 0;
    return 0;
  }
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  return real(id, ts);
}
time_t time(time_t* t) {
  if (t) *t = FIXED;
  return FIXED;
}
EOF
cc -O2 -shared -fPIC -o "$work/fixed_clock.so" "$work/fixed_clock.c" -ldl

# The outer archive with every member's time zeroed (its header checksum made again), and the
# inner archive as it is.
cat >"$work/hash.py" <<'EOF'
import hashlib, sys
data = bytearray(open(sys.argv[1], "rb").read())
inner = b""
pos = 0
while pos + 512 <= len(data) and data[pos:pos + 512] != bytes(512):
    name = data[pos:pos + 100].rstrip(b"\0").decode()
    size = int(data[pos + 124:pos + 136].strip(b"\0 ") or b"0", 8)
    data[pos + 136:pos + 148] = b"00000000000\0"
    data[pos + 148:pos + 156] = b" " * 8
    data[pos + 148:pos + 156] = ("%06o\0 " % sum(data[pos:pos + 512])).encode()
    if name == "artifacts.tar.gz":
        inner = bytes(data[pos + 512:pos + 512 + size])
    pos += 512 + (size + 511) // 512 * 512
print(hashlib.sha256(data).hexdigest(), hashlib.sha256(inner).hexdigest())
EOF

project=$work/project
descriptor=()
[ -f "$root/examples/paas/package.yaml" ] && descriptor=(--descriptor "$root/examples/paas/package.yaml")
python3 "$here/gen_project.py" "$project" --layout "$layout" --size-mib "$size_mib" --seed "$seed" \
  "${descriptor[@]}" >/dev/null
home=$work/home
bench_offline_home "$home"

machine_cpus=$(nproc --all)
first=""
same=1
for e in "${exes[@]}"; do
  for n in $cores; do
    if [ "$n" -lt 1 ] || [ "$n" -gt "$machine_cpus" ]; then
      echo "cores_$n: skipped (the machine has $machine_cpus)"
      continue
    fi
    if ! (cd "$project" && HOME=$home TMPDIR=$work/tmp LD_PRELOAD=$work/fixed_clock.so taskset -c "0-$((n - 1))" \
      "$e" package --skip-signing . </dev/null >"$work/package.log" 2>&1); then
      echo "$e cores_$n: package failed" >&2
      tail -20 "$work/package.log" >&2
      exit 1
    fi
    sums=$(python3 "$work/hash.py" "$project/package.tar")
    rm -f "$project/package.tar"
    echo "$e cores_$n: $sums"
    [ -z "$first" ] && first=$sums
    [ "$sums" = "$first" ] || same=0
  done
done
if [ "$same" = 1 ]; then
  echo "bytes: same"
else
  echo "bytes: DIFFER"
  exit 1
fi
