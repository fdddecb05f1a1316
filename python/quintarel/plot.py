"""Plots of cross-section results (matplotlib).

Every function takes a quintarel.Result or the program's JSON (``quintarel FILE --json``, or
Result.to_dict()), so the same code draws a Python calculation and a program run:

    convergence(result)     running CCS with its standard-error band against trajectories
    rotations(result)       distribution of the per-rotation cross sections
    ensemble(results)       many structures (MD frames, conformers): CCS series and distribution
    save(results, path)     the figure ``quintarel --plot FILE.png|svg`` writes

The module needs only numpy and matplotlib (not the extension module): the program runs it
as a script, ``python3 plot.py RESULT.json OUT.png``.
"""

import json
import math
import sys

import numpy as np


def _pyplot():
    import matplotlib
    if "matplotlib.pyplot" not in sys.modules:
        matplotlib.use("Agg")  # no display needed; an interactive session keeps its backend
    import matplotlib.pyplot as plt
    return plt


def _number(value):
    if isinstance(value, str):  # the program's JSON spells non-finite values
        return {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}[value]
    return float(value)


def _runs(source):
    """(label, per-rotation CCS, trajectories per rotation, ccs, ccs_error, axes) of each run."""
    if hasattr(source, "to_dict"):
        source = source.to_dict()
    if isinstance(source, dict) and "runs" in source:
        name = source.get("file") or "ion"
        runs = []
        for run in source["runs"]:
            r = run["results"]
            label = name if len(source["runs"]) == 1 else f"{name}, set {run['set']}"
            runs.append((label, np.array([_number(v) for v in r["ccs_per_rotation_A2"]]),
                         _number(r["trajectories_per_rotation"]), _number(r["ccs_A2"]),
                         _number(r["ccs_std_error_A2"]), bool(source["settings"]["axes"])))
        return runs
    raise TypeError("expected a quintarel.Result or the program's JSON (a dict with 'runs')")


def _many(sources):
    if isinstance(sources, dict) or hasattr(sources, "to_dict"):
        sources = [sources]
    runs = []
    for source in sources:
        runs.extend(_runs(source))
    return runs


def running_mean(values):
    """Running mean and standard error of the mean of `values` (NaN while undefined)."""
    values = np.asarray(values, dtype=float)
    n = np.arange(1, len(values) + 1)
    mean = np.cumsum(values) / n
    error = np.full(len(values), np.nan)
    for k in range(2, len(values) + 1):
        error[k - 1] = np.std(values[:k], ddof=1) / math.sqrt(k)
    return mean, error


def convergence(result, ax=None):
    """Running CCS over the rotations with its +/- one standard error band, against the
    trajectories launched so far."""
    plt = _pyplot()
    ax = ax or plt.gca()
    for label, values, per_rotation, ccs, error, axes in _runs(result):
        values = values[np.isfinite(values)]
        mean, se = running_mean(values)
        x = per_rotation * np.arange(1, len(values) + 1)
        line, = ax.plot(x, mean, label=label)
        ax.fill_between(x, mean - se, mean + se, color=line.get_color(), alpha=0.25, linewidth=0)
        if not axes:
            ax.axhline(ccs, color=line.get_color(), linestyle=":", linewidth=1)
    ax.set_xlabel("trajectories")
    ax.set_ylabel("CCS (Å²)")
    ax.set_title("running CCS ± standard error")
    return ax


def rotations(result, ax=None, bins="auto"):
    """Histogram of the per-rotation cross sections with the mean and its standard error."""
    plt = _pyplot()
    ax = ax or plt.gca()
    for label, values, _, ccs, error, _ in _runs(result):
        values = values[np.isfinite(values)]
        ax.hist(values, bins=bins, alpha=0.6, label=label)
        ax.axvline(ccs, color="k", linewidth=1)
        if math.isfinite(error):
            ax.axvspan(ccs - error, ccs + error, color="k", alpha=0.15, linewidth=0)
    ax.set_xlabel("CCS of one rotation (Å²)")
    ax.set_ylabel("rotations")
    ax.set_title("per-rotation cross sections")
    return ax


def ensemble(results, axes=None, labels=None, bins="auto"):
    """Many structures (frames of a trajectory, conformers): their CCS with error bars in
    order, and the distribution of the CCS. `results` holds Results, program JSON documents
    (each run of a multi-set file counts), or plain numbers. Returns the two axes."""
    plt = _pyplot()
    if axes is None:
        _, axes = plt.subplots(1, 2, figsize=(10, 4), gridspec_kw={"width_ratios": [2, 1]})
    series, distribution = axes
    if all(isinstance(r, (int, float, np.floating, np.integer)) for r in results):
        ccs = np.asarray(results, dtype=float)
        errors = np.full(len(ccs), np.nan)
    else:
        runs = _many(results)
        ccs = np.array([run[3] for run in runs])
        errors = np.array([run[4] for run in runs])
    x = np.arange(1, len(ccs) + 1) if labels is None else np.asarray(labels)
    series.errorbar(x, ccs, yerr=np.where(np.isfinite(errors), errors, 0), fmt="o-", markersize=3, linewidth=1, capsize=2)
    series.set_xlabel("structure" if labels is None else "frame")
    series.set_ylabel("CCS (Å²)")
    series.set_title("CCS of each structure")
    finite = ccs[np.isfinite(ccs)]
    distribution.hist(finite, bins=bins, orientation="horizontal", alpha=0.7)
    if len(finite):
        distribution.axhline(finite.mean(), color="k", linewidth=1)
    distribution.set_xlabel("structures")
    distribution.set_title(f"mean {finite.mean():.1f} Å², SD {finite.std(ddof=1) if len(finite) > 1 else 0:.1f}")
    distribution.sharey(series)
    return axes


def figure(results):
    """The summary figure of one or several runs: convergence and per-rotation distribution
    for one run; the ensemble plots for several."""
    plt = _pyplot()
    runs = _many(results)
    if len(runs) == 1:
        fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4))
        convergence(results if not isinstance(results, list) else results[0], ax=left)
        rotations(results if not isinstance(results, list) else results[0], ax=right)
    else:
        fig, axes = plt.subplots(1, 2, figsize=(10, 4), gridspec_kw={"width_ratios": [2, 1]})
        ensemble(results, axes=axes)
    fig.tight_layout()
    return fig


def save(results, path):
    """Writes figure(results) to `path` (.png or .svg)."""
    if not str(path).lower().endswith((".png", ".svg")):
        raise ValueError(f"{path}: the plot file must end in .png or .svg")
    plt = _pyplot()
    fig = figure(results)
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv):
    if len(argv) != 3:
        print("usage: plot.py RESULT.json OUT.png|svg", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        document = json.load(f)
    save(document, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
