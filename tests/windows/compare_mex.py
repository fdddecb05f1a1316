#!/usr/bin/python3
"""Quintarel.mexw64 in the Windows test host under Wine, against the Linux module.

    compare_mex.py WINE MEX_HOST_EXE MODULE CASES EXPECTED

EXPECTED is what mex_expectations.m recorded from the Linux module for CASES. For every case
the Windows module must give the same error identifier and message, or the same number of
results with the same classes and shapes, the same console text, and values that agree with
the Linux ones: bit for bit where no floating-point function of the math library enters
(counts, constants, U_vel passed through), else to a relative RELATIVE_TOLERANCE (the two
platforms' math libraries differ in the last bits of sin, cos and pow). Every successful call
must also give the same bits through quintarel.dll ("hostless identical"), and the module
must come back to the same results after its unload routine ran and it was loaded again.
"""
import math
import struct
import subprocess
import sys

RELATIVE_TOLERANCE = 1e-6
# Results made of counts, flags and the U_vel argument: no libm in their way.
EXACT_RESULTS = {2, 3, 4, 5, 6, 8, 13, 14, 15, 16}


def blocks(lines):
    """{case name: [lines]} in file order, and the lines after the last case's block."""
    cases, order, current, trailer = {}, [], None, []
    for line in lines:
        if line.startswith("case "):
            current = line.split(" ", 1)[1]
            order.append(current)
            cases[current] = []
        elif line.startswith(("properties ", "resolved_functions ", "reloaded ")):
            trailer.append(line)
        elif current is not None:
            cases[current].append(line)
    return order, cases, trailer


def as_double(word):
    return struct.unpack(">d", bytes.fromhex(word))[0]


def compare_results(name, linux, windows):
    """Problems found, and the largest relative difference of the inexact values."""
    problems, largest = [], 0.0
    lin_head, win_head = linux.split()[:4], windows.split()[:4]
    if lin_head != win_head:
        return [f"{name}: {' '.join(win_head)} where Linux has {' '.join(lin_head)}"], largest
    k = int(lin_head[1])
    lin_words, win_words = linux.split()[4:], windows.split()[4:]
    if len(lin_words) != len(win_words):
        return [f"{name}: result {k} has {len(win_words)} values, Linux {len(lin_words)}"], largest
    for index, (a, b) in enumerate(zip(lin_words, win_words)):
        if a == b:
            continue
        x, y = as_double(a), as_double(b)
        if k in EXACT_RESULTS or not (math.isfinite(x) and math.isfinite(y)):
            problems.append(f"{name}: result {k}({index + 1}) is {y!r}, Linux {x!r} (exact)")
            continue
        relative = abs(x - y) / max(abs(x), abs(y))
        largest = max(largest, relative)
        if relative > RELATIVE_TOLERANCE:
            problems.append(f"{name}: result {k}({index + 1}) is {y!r}, Linux {x!r} (relative {relative:.2e})")
    return problems, largest


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    wine, host, module, cases_path, expected_path = sys.argv[1:]
    done = subprocess.run([wine, host, module, cases_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"mex_host failed ({done.returncode}): {done.stderr.strip()}")
    windows_lines = done.stdout.replace("\r\n", "\n").splitlines()
    with open(expected_path) as f:
        linux_lines = f.read().splitlines()

    lin_order, lin_cases, _ = blocks(linux_lines)
    win_order, win_cases, trailer = blocks(windows_lines)
    problems = []
    if lin_order != win_order:
        sys.exit(f"the host ran {len(win_order)} cases, the Linux record has {len(lin_order)}")
    errors = calls = 0
    largest = 0.0
    for name in lin_order:
        lin = lin_cases[name]
        win = [line for line in win_cases[name] if not line.startswith("hostless ")]
        hostless = [line for line in win_cases[name] if line.startswith("hostless ")]
        if lin and lin[0].startswith("error "):
            errors += 1
            if win != lin:
                problems.append(f"{name}: Windows {win[:2]}, Linux {lin[:2]}")
            continue
        calls += 1
        if hostless != ["hostless identical"]:
            problems.append(f"{name}: the module and quintarel.dll differ ({hostless})")
        lin_results = [line for line in lin if line.startswith("result ")]
        win_results = [line for line in win if line.startswith("result ")]
        if len(lin_results) != len(win_results):
            problems.append(f"{name}: {len(win_results)} results, Linux {len(lin_results)}")
            continue
        for a, b in zip(lin_results, win_results):
            found, relative = compare_results(name, a, b)
            problems += found
            largest = max(largest, relative)
        lin_rest = [line for line in lin if not line.startswith("result ")]
        win_rest = [line for line in win if not line.startswith("result ")]
        if lin_rest != win_rest:
            problems.append(f"{name}: console {win_rest}, Linux {lin_rest}")

    if not any(line == "properties Quintarel 27 16" for line in trailer):
        problems.append(f"properties record: {trailer}")
    if "reloaded identical" not in trailer:
        problems.append(f"after unloading and loading again: {trailer}")

    print(f"{len(lin_order)} cases: {errors} argument or kernel errors (identifier and message), "
          f"{calls} whole calls; largest relative difference to Linux {largest:.3e}")
    for problem in problems:
        print("FAILED " + problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
