#!/usr/bin/python3
"""The Windows program under Wine against the Linux program, on one structure file.

    compare_ccs.py LINUX_QUINTAREL WINE WINDOWS_QUINTAREL_EXE FILE [OPTION...]

Both run FILE (relative to the working directory) with the same options and seed, --json.
Everything the programs derive before the trajectories (file reading, model, gas, the 27
kernel inputs) must agree bit for bit. The cross sections are printed side by side; they are
bit-identical only where the two math libraries agree to the last bit, so the test asks them
to agree within three combined standard errors (a trajectory is chaotic: one last-bit
difference in a sine or a power changes the rest of its rotation's random stream). On Windows
itself the results must be the same bit for bit on one thread as on OpenMP's default count.
"""
import json
import math
import subprocess
import sys

# Per-run fields that depend on the trajectories or on the machine.
RESULT_KEYS = ("results", "kernel_calls")


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"{command[0]} failed ({done.returncode}): {done.stderr.strip()}")
    try:
        return json.loads(done.stdout)
    except json.JSONDecodeError as error:
        sys.exit(f"{command[0]}: output is not JSON ({error}): {done.stdout[:200]!r}")


def without_results(document):
    copy = json.loads(json.dumps(document))
    for r in copy["runs"]:
        for key in RESULT_KEYS:
            r.pop(key, None)
    return copy


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    linux, wine, exe, structure = sys.argv[1:5]
    options = sys.argv[5:] + ["--json", "-q"]
    on_linux = run([linux, structure] + options)
    on_windows = run([wine, exe, structure] + options)
    on_one_thread = run([wine, exe, structure] + options + ["--threads", "1"])

    if without_results(on_linux) != without_results(on_windows):
        a = json.dumps(without_results(on_linux), indent=1).splitlines()
        b = json.dumps(without_results(on_windows), indent=1).splitlines()
        first = next((k for k, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
        sys.exit(f"inputs differ at line {first + 1}: Linux {a[first:first + 1]} Windows {b[first:first + 1]}")

    failed = False
    for default, single in zip(on_windows["runs"], on_one_thread["runs"]):
        if default["results"]["ccs_per_rotation_A2"] != single["results"]["ccs_per_rotation_A2"]:
            print(f"FAILED: on Windows, set {default['set']} differs between {default['results']['threads']} "
                  "threads and one")
            failed = True
    print(f"{structure} {' '.join(sys.argv[5:])}")
    print(f"{'set':>4} {'Linux CCS / A^2':>28} {'Windows (Wine) CCS / A^2':>28} {'relative difference':>20}")
    for lin_run, win_run in zip(on_linux["runs"], on_windows["runs"]):
        lin, win = lin_run["results"], win_run["results"]
        same_bits = lin["ccs_per_rotation_A2"] == win["ccs_per_rotation_A2"]
        difference = win["ccs_A2"] - lin["ccs_A2"]
        bound = 3.0 * math.hypot(lin["ccs_std_error_A2"], win["ccs_std_error_A2"])
        print(f"{lin_run['set']:>4} {lin['ccs_A2']:>18.12g} +/- {lin['ccs_std_error_A2']:<6.3g}"
              f" {win['ccs_A2']:>18.12g} +/- {win['ccs_std_error_A2']:<6.3g} {difference / lin['ccs_A2']:>20.3e}"
              f"{'  (bit-identical)' if same_bits else ''}")
        first_lin, first_win = lin["ccs_per_rotation_A2"][0], win["ccs_per_rotation_A2"][0]
        print(f"     first rotation: {first_lin!r} / {first_win!r}")
        if not math.isfinite(win["ccs_A2"]) or abs(difference) > bound:
            print(f"     FAILED: difference {difference:.4g} A^2 beyond three standard errors ({bound:.4g} A^2)")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
