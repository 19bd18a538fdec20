#!/usr/bin/env python3
"""Runs a command and writes "<wall s> <peak resident KiB> <exit status> <CPU s>" to RESULT.

The peak comes from wait4: the largest resident set of the command and of every descendant it
waited for, so a pipeline run through "sh -c" counts its biggest member.
"""
import os
import subprocess
import sys
import time

if len(sys.argv) < 3:
    sys.exit("usage: measure.py RESULT COMMAND [ARG...]")
start = time.monotonic()
proc = subprocess.Popen(sys.argv[2:])
_, status, usage = os.wait4(proc.pid, 0)
wall = time.monotonic() - start
code = os.waitstatus_to_exitcode(status)
with open(sys.argv[1], "w") as f:
    f.write(f"{wall:.3f} {usage.ru_maxrss} {code} {usage.ru_utime + usage.ru_stime:.3f}\n")
