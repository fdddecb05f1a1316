r"""Bias of the target-error stopping rule at a given number of trajectories per rotation.

Each rotation's cross section is the mean of n trajectories' values plus the ion's orientation
dependence. The trajectory values are strongly skewed (measured with `-n 1`: relative SD about
5, skewness about 5.1 for C60+, TMA+ and ondansetron in N2), so a rotation's value has relative
SD 5/sqrt(n) and skewness 5.1/sqrt(n); it is drawn here from the gamma distribution with those
moments, plus a normal orientation term of relative SD sigma_o. The program's rule (decide
after 32 rotations, then after every 16 more; stop at the first decision where the standard
error is at most the target fraction of the running mean) is applied to each simulated run, and
the mean of the stopped means is compared with the true mean 1.

    /usr/bin/python3 calibration/stopping_rule.py             # the table of docs/convergence.md
    /usr/bin/python3 calibration/stopping_rule.py --n 500 --sigma-o 0.06 --runs 4000
"""
import argparse

import numpy as np


def simulate(n, target=0.005, sigma_t=5.0, skew_t=5.1, sigma_o=0.0, runs=2000, first=32, block=16, seed=1):
    """Mean bias of the stopped mean (fraction), its standard error, mean rotations, rotations needed."""
    rng = np.random.default_rng(seed)
    sd, skew = sigma_t / np.sqrt(n), skew_t / np.sqrt(n)
    shape = 4.0 / skew**2
    scale = sd / np.sqrt(shape)
    needed = (sd**2 + sigma_o**2) / target**2
    longest = int(1.6 * needed) + 200
    values = rng.gamma(shape, scale, size=(runs, longest)) - shape * scale + 1.0
    if sigma_o > 0.0:
        values += rng.normal(0.0, sigma_o, size=(runs, longest))
    count = np.arange(1, longest + 1)
    total, squares = np.cumsum(values, axis=1), np.cumsum(values * values, axis=1)
    mean = total / count
    with np.errstate(invalid="ignore", divide="ignore"):
        error = np.sqrt(np.maximum(squares - total * mean, 0.0) / (count - 1) / count)
    looks = np.arange(first, longest + 1, block)
    reached = error[:, looks - 1] <= target * np.abs(mean[:, looks - 1])
    stop = looks[np.where(reached.any(axis=1), reached.argmax(axis=1), len(looks) - 1)]
    stopped = mean[np.arange(runs), stop - 1]
    return stopped.mean() - 1.0, stopped.std(ddof=1) / np.sqrt(runs), stop.mean(), needed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, nargs="*", default=[2500, 1000, 500, 250, 100], help="trajectories per rotation")
    parser.add_argument("--sigma-o", type=float, nargs="*", default=[0.0, 0.06], help="orientation SD, fraction of the CCS")
    parser.add_argument("--target", type=float, default=0.005, help="relative target error")
    parser.add_argument("--runs", type=int, default=2000)
    args = parser.parse_args()
    print("| n | sigma_o | bias of the stopped mean | in target errors | rotations (needed) |")
    print("|---|---|---|---|---|")
    for n in args.n:
        for sigma_o in args.sigma_o:
            bias, error, rotations, needed = simulate(n, args.target, sigma_o=sigma_o, runs=args.runs if n > 100 else args.runs // 2)
            print(f"| {n} | {100 * sigma_o:g} % | {100 * bias:+.3f} % ± {100 * error:.3f} % | {bias / args.target:+.2f} "
                  f"| {rotations:.0f} ({needed:.0f}) |")


if __name__ == "__main__":
    main()
