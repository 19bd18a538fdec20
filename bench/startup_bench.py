#!/usr/bin/env python3
"""Start-up cost of zarnctl against `git --version`.

    bench/startup_bench.py [--pairs N] [--exe PATH]

Runs each command and `git --version` in interleaved pairs (N, default 30), with HOME set to a
fresh folder, and prints per command the median wall times, the median of the per-pair ratios, the
median ratio of the CPU time (user and system) that each child used, which a loaded machine
disturbs less than the wall time, and the peak resident memory (through GNU time, /usr/bin/time, when installed: a child that Python
forks counts Python's own memory until it execs), and the load average before and after. The
ratios are figures to read, not a test: the machine may be shared.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

# A configured user, so that no command stops at the first-run questions.
CONFIG = """global:
  version: "1.0"
  active: default
  debug: false
author:
  name: Jo Doe
  link: https://example.com
profiles: {default: {host_ip: 127.0.0.1, host_port: 8443, auth_keys: "", auth_token: "", local_repo: "",
    api_prefix: /api/v1/hosting/, url_scheme: https, ssh_port: 22}}
"""

COMMANDS = [
    ["-v"],
    ["help"],
    ["application", "--help"],
    ["--generate-bash-completion"],
]


GNU_TIME = "/usr/bin/time"


def run(argv, env):
    """The wall time and the child's CPU time (user and system), in seconds."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed")
    return wall, usage.ru_utime + usage.ru_stime


def peak_kib(argv, env, home):
    if not os.access(GNU_TIME, os.X_OK):
        return "n/a"
    out = os.path.join(home, "peak")
    peak = 0
    for _ in range(5):
        subprocess.run([GNU_TIME, "-f", "%M", "-o", out] + argv, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            peak = max(peak, int(f.read().split()[-1]))
    return peak


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=30)
    parser.add_argument("--exe", default=os.path.join(here, "..", "build", "zarnctl"))
    args = parser.parse_args()
    exe = os.path.abspath(args.exe)
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, TMPDIR=home)
        with open(os.path.join(home, ".zarnctlcfg.yaml"), "w") as f:
            f.write(CONFIG)
        git = ["git", "--version"]
        for _ in range(3):  # warm the page cache
            run(git, env)
            for cmd in COMMANDS:
                run([exe] + cmd, env)
        print("load average: %.2f %.2f %.2f" % os.getloadavg())
        print(f"{'command':<40} {'zarnctl ms':>10} {'git ms':>8} {'ratio':>6} {'cpu ratio':>9} {'peak KiB':>9}")
        for cmd in COMMANDS:
            ours, theirs, ratios, cpu_ratios = [], [], [], []
            for _ in range(args.pairs):
                g, g_cpu = run(git, env)
                z, z_cpu = run([exe] + cmd, env)
                ours.append(z)
                theirs.append(g)
                ratios.append(z / g)
                if g_cpu > 0:  # zero where the kernel accounts CPU time by ticks only
                    cpu_ratios.append(z_cpu / g_cpu)
            peak = peak_kib([exe] + cmd, env, home)
            cpu_ratio = f"{statistics.median(cpu_ratios):.2f}" if cpu_ratios else "n/a"
            name = "zarnctl " + " ".join(cmd)
            print(f"{name:<40} {statistics.median(ours) * 1000:>10.2f} "
                  f"{statistics.median(theirs) * 1000:>8.2f} {statistics.median(ratios):>6.2f} "
                  f"{cpu_ratio:>9} {peak:>9}")
        print("load average: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
