#!/usr/bin/env python3
"""Ctrl-C during a long module call: octave-cli runs interrupt_session.m (or the session named
by QUINTAREL_INTERRUPT_SESSION, the same for quintarel_ccs); once the long call
has started this sends the process SIGINT, then checks that the call stopped with the
module's interrupt error and that the next call in the same session gives the results it
gave before.

usage: interrupt_test.py <octave-cli> <path>...   (directories to add to Octave's path)
"""
import os
import signal
import subprocess
import sys
import time

STOP_WAIT_SECONDS = 120  # the long call would run for hours if the interrupt were lost


def main():
    octave, paths = sys.argv[1], sys.argv[2:]
    setup = "".join("addpath('%s');" % p for p in paths)
    session = os.environ.get("QUINTAREL_INTERRUPT_SESSION", "interrupt_session")
    process = subprocess.Popen([octave, "--norc", "--quiet", "--no-window-system", "--eval",
                                setup + " " + session],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = []
    for line in process.stdout:
        lines.append(line.rstrip("\n"))
        if line.startswith("STARTED"):
            break
    else:
        process.wait()
        sys.exit("the session ended before the long call:\n" + "\n".join(lines))
    time.sleep(2.0)  # well inside the kernel's parallel trajectory loops
    process.send_signal(signal.SIGINT)
    try:
        rest, _ = process.communicate(timeout=STOP_WAIT_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        sys.exit("the interrupt did not stop the call")
    lines += rest.splitlines()
    text = "\n".join(lines)
    if "CAUGHT Quintarel:interrupted" not in lines:
        sys.exit("no interrupt error:\n" + text)
    if "AFTER same" not in lines:
        sys.exit("the call after the interrupt failed or differed:\n" + text)
    if process.returncode != 0:
        sys.exit("octave exited with %d:\n%s" % (process.returncode, text))
    print(text)


if __name__ == "__main__":
    main()
