#!/usr/bin/env python3
"""Fits quintarel's contact model for one buffer gas to measured cross sections.

    fit_model.py compare --gas N2      charge placement, conformer rule, re-emission: CV on a subset
    fit_model.py fit --gas N2          full fit + leave-one-source-out cross-validation -> models/
    fit_model.py validate --gas N2     runs the fitted model and every fold's model with the program
    fit_model.py report --gas N2       error tables and figures for docs/accuracy.md

Run with Debian's python3 (numpy, scipy, matplotlib, rdkit); the program is build/cli/quintarel
(or $QUINTAREL). Runs are cached in calibration/cache/, so every stage can be repeated cheaply.
See docs/accuracy.md for the method and how to fit a gas of your own.
"""
from __future__ import annotations

import argparse
import copy
import dataclasses
import datetime
import json
import os
import subprocess
import sys

import numpy as np
from scipy.optimize import least_squares

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import ccsdata  # noqa: E402
from ccsdata import BONDI, FITTED_ELEMENTS, SOURCE_NAMES, Ion  # noqa: E402
from runner import Contact, Job, Runner  # noqa: E402
from surrogate import Design, Surrogate, jobs_for, seed_of  # noqa: E402

ROOT = os.path.dirname(HERE)
CACHE = os.path.join(HERE, "cache")
STRUCTURES = os.path.join(CACHE, "structures")
RESULTS = os.path.join(HERE, "results")
DATA = os.environ.get("QUINTAREL_CCS_DATA", os.path.join(ROOT, "..", "shared", "data", "ccs"))

# Typical relative error of a good model and the expected size of an element's radius offset:
# an offset of PRIOR_WIDTH costs as much in the objective as one ion off by ERROR_SCALE, which
# keeps elements seen in few ions near their Bondi radius.
ERROR_SCALE = 0.03
PRIOR_WIDTH = 0.15  # angstrom
FLEXIBLE = 8        # rotatable bonds above which an ion counts as flexible

GRIDS = {"N2": (0.2, 0.7, 1.2, 1.7), "He": (0.0, 0.4, 0.8, 1.2)}
# Time step that keeps the step bias below 0.2 % for any diffuse fraction (docs/convergence.md).
DELTATENHANCE = {"N2": 1600.0, "He": 800.0}


# ---- ions, charges and structures -------------------------------------------------------------
def describe(ion: Ion) -> dict:
    path = os.path.join(STRUCTURES, ion.id, "describe.json")
    if ion.kind == "protein":
        return {"class": "protein", "rotatable_bonds": None}
    if os.path.exists(path):
        with open(path) as f:
            return json.load(f)
    return {"class": "unknown", "rotatable_bonds": None}


def charges_for(ion: Ion, scheme: str):
    """Per-atom charges (NaN: not a charge site) or None for the whole charge at the centroid."""
    if scheme == "centroid" or ion.kind == "protein":
        return None
    if scheme == "formal":
        if ion.charged_atom is None:
            return None
        q = np.full(ion.n_atoms, np.nan)
        q[ion.charged_atom] = float(ion.charge)
        return q
    with open(os.path.join(STRUCTURES, ion.id, "charges.json")) as f:
        return np.array(json.load(f)[scheme], dtype=float)


def conformers(ion: Ion, rule: str) -> list[tuple[Ion, float]]:
    """The ion's structure(s) under a conformer rule, with weights."""
    if rule == "shipped" or ion.kind == "protein":
        return [(ion, 1.0)]
    path = os.path.join(STRUCTURES, ion.id, f"conf_{rule}.npz")
    if not os.path.exists(path):
        return [(ion, 1.0)]
    data = np.load(path)
    out = []
    for coords, weight in zip(data["coords"], data["weights"]):
        copy_ = copy.copy(ion)
        copy_.coords = np.asarray(coords, dtype=float)
        out.append((copy_, float(weight)))
    return out


def batch_results(runner: Runner, ions: list[Ion], rule: str, make_jobs, label: str) -> list[list[dict]]:
    """Runs the jobs of many ions in one parallel pool; an ion with several conformers gets the
    weighted average of their cross sections (and the matching standard error)."""
    plan = []
    all_jobs: list[Job] = []
    for ion in ions:
        confs = conformers(ion, rule)
        entry = []
        for c, w in confs:
            jobs = make_jobs(c)
            entry.append((w, len(all_jobs), len(jobs)))
            all_jobs.extend(jobs)
        plan.append(entry)
    results = runner.run(all_jobs, label)
    out = []
    for entry in plan:
        n = entry[0][2]
        rows = []
        for k in range(n):
            ccs = sum(w * results[start + k]["ccs"] for w, start, _ in entry)
            se = np.sqrt(sum((w * results[start + k]["se"]) ** 2 for w, start, _ in entry))
            rows.append({"ccs": ccs, "se": se})
        out.append(rows)
    return out


# ---- the fit ---------------------------------------------------------------------------------
@dataclasses.dataclass
class Params:
    probe: float
    diffuse: float
    offsets: np.ndarray  # per fitted element

    def radii(self, elements: tuple[str, ...]) -> dict:
        return {e: round(BONDI[e] + float(d), 4) for e, d in zip(elements, self.offsets)}


def fit(sur: Surrogate, measured: np.ndarray, with_offsets: bool = True, diffuse: float | None = None) -> Params:
    ne = len(sur.design.elements) if with_offsets else 0
    lo_p, hi_p = min(sur.design.probes) - 0.2, max(sur.design.probes) + 0.2

    def unpack(x):
        a = diffuse if diffuse is not None else x[1]
        d = np.zeros(len(sur.design.elements))
        d[:ne] = x[2:2 + ne]
        return x[0], a, d

    def residuals(x):
        p, a, d = unpack(x)
        rel = sur.predict(p, a, d) / measured - 1.0
        return np.concatenate([rel, (ERROR_SCALE / PRIOR_WIDTH) * d[:ne]])

    x0 = np.concatenate([[sur.design.p_mid, 0.5 if diffuse is None else diffuse], np.zeros(ne)])
    lower = np.concatenate([[lo_p, 0.0], np.full(ne, -0.6)])
    upper = np.concatenate([[hi_p, 1.0], np.full(ne, 0.6)])
    if diffuse is not None:
        lower[1], upper[1] = diffuse - 1e-9, diffuse + 1e-9
        x0[1] = diffuse
    res = least_squares(residuals, x0, bounds=(lower, upper), x_scale="jac")
    p, a, d = unpack(res.x)
    return Params(float(p), float(a), d)


def source_folds(ions: list[Ion]) -> list[str]:
    tags = sorted({t for ion in ions for t in ion.sources})
    return [t for t in tags if sum(t in ion.sources for ion in ions) < len(ions)]


def cross_validate(ions, sur, measured, with_offsets=True, diffuse=None) -> tuple[np.ndarray, list[dict]]:
    """Leave one source out (an ion measured by several sources leaves with each of them and
    keeps the prediction of the first fold that held it out). A data set from fewer than three
    sources (He) is cross-validated by leaving one ion out instead, the charge states of one
    protein leaving together."""
    pred = np.full((len(ions),), np.nan)
    folds = []
    tags = source_folds(ions)
    if len(tags) >= 3:
        groups = [(tag, np.array([tag in ion.sources for ion in ions])) for tag in tags]
    else:
        ids = list(dict.fromkeys(ion.id for ion in ions))
        groups = [(i, np.array([ion.id == i for ion in ions])) for i in ids]
    for tag, test in groups:
        params = fit(sur.subset(~test), measured[~test], with_offsets, diffuse)
        p = sur.subset(test).predict(params.probe, params.diffuse, params.offsets)
        folds.append({"held_out": tag, "n_test": int(test.sum()), "params": params_json(params, sur.design),
                      "test_index": np.nonzero(test)[0].tolist(), "predicted": p.tolist()})
        pred[test] = np.where(np.isnan(pred[test]), p, pred[test])
    return pred, folds


def params_json(params: Params, design: Design) -> dict:
    return {"probe_radius_A": round(params.probe, 4), "diffuse_fraction": round(params.diffuse, 4),
            "radius_offsets_A": {e: round(float(d), 4) for e, d in zip(design.elements, params.offsets)}}


def stats(pred: np.ndarray, measured: np.ndarray) -> dict:
    err = 100.0 * (pred / measured - 1.0)
    a = np.abs(err)
    if len(err) == 0:
        return {"n": 0}
    return {"n": int(len(err)), "mae": float(a.mean()), "median": float(np.median(a)),
            "p90": float(np.percentile(a, 90)), "max": float(a.max()), "mse": float(err.mean())}


# ---- stages ----------------------------------------------------------------------------------
def load_ions(gas: str, subset: int | str | None = None, proteins: bool = False) -> list[Ion]:
    ions = ccsdata.training_set(DATA, gas)
    if subset == "flexible":
        # Every flexible ion and every fifth of the others.
        is_flexible = [(describe(i).get("rotatable_bonds") or 0) > FLEXIBLE for i in ions]
        rigid = [i for i, f in zip(ions, is_flexible) if not f]
        return [i for i, f in zip(ions, is_flexible) if f] + rigid[::5]
    if subset:
        subset = int(subset)
        # Every k-th ion in order of size, plus every flexible ion up to the subset size.
        ions.sort(key=lambda i: i.n_atoms)
        step = max(1, len(ions) // subset)
        ions = ions[::step][:subset]
    if proteins:
        ions += ccsdata.proteins(DATA, gas)
    return ions


def surrogate_for(runner, ions, design, scheme, rule, label) -> Surrogate:
    results = batch_results(runner, ions, rule, lambda ion: jobs_for(ion, design, charges_for(ion, scheme)), label)
    return Surrogate.from_results(ions, design, results)


def cmd_compare(args):
    runner = Runner(os.path.join(CACHE, f"runs-{args.gas}.jsonl"), args.jobs)
    ions = load_ions(args.gas, args.subset)
    measured = np.array([i.ccs for i in ions])
    flexible = np.array([(describe(i).get("rotatable_bonds") or 0) > FLEXIBLE for i in ions])
    rows = []
    options = [(s, "shipped", "thermal") for s in args.schemes.split(",")]
    options += [("centroid", r, "thermal") for r in args.rules.split(",") if r != "shipped"]
    options += [("centroid", "shipped", e) for e in args.reemission.split(",") if e != "thermal"]
    for scheme, rule, reemission in options:
        design = Design(args.gas, GRIDS[args.gas], (), reemission, args.rotations, args.trajectories,
                        DELTATENHANCE[args.gas], (1.0,) if args.diffuse_only else (0.0, 1.0))
        sur = surrogate_for(runner, ions, design, scheme, rule, f"{scheme}/{rule}/{reemission}")
        params = fit(sur, measured, with_offsets=False)
        cv, _ = cross_validate(ions, sur, measured, with_offsets=False)
        train = sur.predict(params.probe, params.diffuse, params.offsets)
        row = {"charges": scheme, "conformers": rule, "reemission": reemission, "n": len(ions),
               "probe": params.probe, "diffuse": params.diffuse,
               "train": stats(train, measured), "cv": stats(cv, measured),
               "cv_rigid": stats(cv[~flexible], measured[~flexible]),
               "cv_flexible": stats(cv[flexible], measured[flexible])}
        rows.append(row)
        print(f"{scheme:10s} {rule:10s} {reemission:9s} p={params.probe:.3f} a={params.diffuse:.3f} "
              f"train MAE {row['train']['mae']:.2f}  CV MAE {row['cv']['mae']:.2f} "
              f"(rigid {row['cv_rigid'].get('mae', float('nan')):.2f}, flexible n={row['cv_flexible']['n']} "
              f"{row['cv_flexible'].get('mae', float('nan')):.2f})  CV MSE {row['cv']['mse']:+.2f}", flush=True)
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, f"compare-{args.gas}.json"), "w") as f:
        json.dump({"gas": args.gas, "subset": args.subset, "options": rows}, f, indent=1)



def fitted_elements(ions: list[Ion]) -> tuple[str, ...]:
    return tuple(e for e in FITTED_ELEMENTS if any(e in ion.elements for ion in ions))


def fit_ions(gas: str) -> list[Ion]:
    """N2: the small ions (proteins are checked, not fitted: the cytochrome c structure lacks
    its heme). He: the small ions and the ubiquitin charge states, without which the He data
    span too narrow a range of size to tell the probe radius from the diffuse fraction."""
    ions = load_ions(gas)
    if gas == "He":
        ions += [p for p in ccsdata.proteins(DATA, gas) if p.id == "1UBQ"]
    return ions


def git_commit() -> str:
    try:
        return subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return "unknown"


def cmd_fit(args):
    runner = Runner(os.path.join(CACHE, f"runs-{args.gas}.jsonl"), args.jobs)
    ions = fit_ions(args.gas)
    measured = np.array([i.ccs for i in ions])
    design = Design(args.gas, GRIDS[args.gas], fitted_elements(ions), args.reemission, args.rotations,
                    args.trajectories, DELTATENHANCE[args.gas])
    sur = surrogate_for(runner, ions, design, args.charges, args.conformers, "fit runs")
    anchored = None
    if args.anchor:
        sur, anchored = anchor(sur, ions, args.gas)
    params = fit(sur, measured)
    cv, folds = cross_validate(ions, sur, measured)
    train = sur.predict(params.probe, params.diffuse, params.offsets)
    print(f"fit: p={params.probe:.3f} a={params.diffuse:.3f} offsets "
          + " ".join(f"{e}{d:+.3f}" for e, d in zip(design.elements, params.offsets)))
    print(f"surrogate: train {stats(train, measured)}\n           CV    {stats(cv, measured)}")
    for fold in folds[:12]:
        idx = fold["test_index"]
        print(f"  fold {fold['held_out']:>10s} n={fold['n_test']:3d} "
              f"MAE {stats(np.array(fold['predicted']), measured[idx])['mae']:.2f}  {fold['params']}")
    os.makedirs(RESULTS, exist_ok=True)
    out = {"gas": args.gas, "charges": args.charges, "conformers": args.conformers, "reemission": args.reemission,
           "design": dataclasses.asdict(design), "params": params_json(params, design),
           "ions": [i.key for i in ions], "measured": measured.tolist(),
           "surrogate_train": train.tolist(), "surrogate_cv": cv.tolist(), "folds": folds,
           "date": datetime.date.today().isoformat(), "commit": git_commit(), "anchored_on": anchored}
    with open(os.path.join(RESULTS, f"fit-{args.gas}.json"), "w") as f:
        json.dump(out, f, indent=1)


def anchor(sur: Surrogate, ions: list[Ion], gas: str) -> tuple[Surrogate, dict]:
    """Re-levels each ion's surrogate on the long runs of the previous fit's model.

    The surrogate's level at the previous optimum carries the noise of its short runs (20
    rotations) and the error of extrapolating the element terms; the validation runs of that
    optimum (250 rotations) do not. Scaling each ion's surrogate by their ratio keeps its shape
    (the parameter dependence) and takes the level from the long run. The ratio uses computed
    values only, never the measurement, so held-out ions stay unseen by the fit.
    """
    with open(os.path.join(RESULTS, f"fit-{gas}.json")) as f:
        previous = json.load(f)
    with open(os.path.join(RESULTS, f"validate-{gas}.json")) as f:
        validated = json.load(f)
    long_runs = dict(zip(validated["ions"], validated["model"]))
    pj = previous["params"]
    offsets = np.array([pj["radius_offsets_A"].get(e, 0.0) for e in sur.design.elements])
    level = sur.predict(pj["probe_radius_A"], pj["diffuse_fraction"], offsets)
    ratio = np.array([long_runs[i.key] for i in ions]) / level
    scaled = Surrogate(sur.design, sur.coef * ratio[:, None, None], sur.deriv * ratio[:, None, None],
                       sur.at_mid * ratio[:, None], sur.se)
    info = {"previous_params": pj, "previous_commit": previous.get("commit"),
            "ratio_mean": float(ratio.mean()), "ratio_sd": float(ratio.std())}
    print(f"anchored on the long runs of the previous model: ratio {ratio.mean():.4f} +/- {ratio.std():.4f}")
    return scaled, info


def model_radii(pj: dict) -> dict:
    """Atom radius per element of a fitted model, as its model file lists them."""
    return {e: round(BONDI[e] + pj["radius_offsets_A"].get(e, other_offset(pj)), 4) for e in FITTED_ELEMENTS}


def model_jobs(ion: Ion, pj: dict, design: dict, scheme: str, rotations: int, trajectories: int) -> list[Job]:
    """One run of the ion with a fitted model (parameters as stored by params_json)."""
    radii_of = model_radii(pj)
    radii = np.array([radii_of[e] for e in ion.elements])
    contact = Contact(design["gas"], pj["probe_radius_A"], pj["diffuse_fraction"], design["reemission"],
                      design["deltatenhance"], rotations, trajectories, seed_of(ion) + 7)
    return [Job(ion, radii, charges_for(ion, scheme), contact)]


def other_offset(pj: dict) -> float:
    """Elements without data take the mean offset fitted for C, N and O."""
    d = pj["radius_offsets_A"]
    values = [d[e] for e in ("C", "N", "O") if e in d]
    return float(np.mean(values)) if values else 0.0


def cmd_validate(args):
    with open(os.path.join(RESULTS, f"fit-{args.gas}.json")) as f:
        fitted = json.load(f)
    runner = Runner(os.path.join(CACHE, f"runs-{args.gas}.jsonl"), args.jobs)
    ions = fit_ions(args.gas)
    extra = [p for p in ccsdata.proteins(DATA, args.gas) if p.key not in {i.key for i in ions}]
    checked = ions + extra
    measured = np.array([i.ccs for i in checked])
    scheme, rule, design = fitted["charges"], fitted["conformers"], fitted["design"]
    mk = lambda pj: (lambda ion: model_jobs(ion, pj, design, scheme, args.rotations, args.trajectories))
    direct = batch_results(runner, checked, rule, mk(fitted["params"]), "model runs")
    # Every fold's model on the ions it did not see, all folds in one parallel batch.
    pairs = []
    for fold in fitted["folds"]:
        for k in fold["test_index"]:
            held = copy.copy(ions[k])
            held.fold_params = fold["params"]  # travels with the conformer copies
            pairs.append((fold, k, held))
    res = batch_results(runner, [c for _, _, c in pairs], rule, lambda ion: mk(ion.fold_params)(ion), "folds")
    cv = np.full(len(ions), np.nan)
    for fold in fitted["folds"]:
        fold["direct"] = []
    for (fold, k, _), r in zip(pairs, res):
        fold["direct"].append(r[0]["ccs"])
        if np.isnan(cv[k]):
            cv[k] = r[0]["ccs"]
    out = {"ions": [i.key for i in checked], "names": [i.name for i in checked],
           "sources": [list(i.sources) for i in checked], "kind": [i.kind for i in checked],
           "atoms": [i.n_atoms for i in checked], "measured": measured.tolist(),
           "model": [r[0]["ccs"] for r in direct], "model_se": [r[0]["se"] for r in direct],
           "cv": cv.tolist() + [float("nan")] * len(extra),
           "class": [describe(i).get("class") for i in checked],
           "rotatable_bonds": [describe(i).get("rotatable_bonds") for i in checked],
           "mass": [float(sum(MASS.get(e, 0.0) for e in i.elements)) for i in checked],
           "folds": [{k: v for k, v in f.items() if k != "predicted"} for f in fitted["folds"]],
           "rotations": args.rotations, "trajectories": args.trajectories}
    with open(os.path.join(RESULTS, f"validate-{args.gas}.json"), "w") as f:
        json.dump(out, f, indent=1)
    model = np.array(out["model"])
    print("model (training fit):", stats(model, measured))
    print("cross-validated:     ", stats(cv, measured[:len(ions)]))
    for i, ion in enumerate(checked):
        if ion.kind == "protein":
            print(f"  {ion.name:28s} measured {ion.ccs:7.1f}  model {model[i]:7.1f}  "
                  f"{100 * (model[i] / ion.ccs - 1):+.1f} %")


MASS = {"H": 1.008, "C": 12.011, "N": 14.007, "O": 15.999, "F": 18.998, "P": 30.974, "S": 32.06,
        "Cl": 35.45, "Br": 79.904, "I": 126.904}



SIZE_BINS = ((0, 150), (150, 200), (200, 250), (250, 400), (400, 10000))


def breakdown(pred, measured, labels) -> dict:
    out = {}
    for label in sorted({l for l in labels if l is not None}, key=str):
        m = np.array([l == label for l in labels])
        out[str(label)] = stats(pred[m], measured[m])
    return out


def cmd_report(args):
    with open(os.path.join(RESULTS, f"validate-{args.gas}.json")) as f:
        v = json.load(f)
    with open(os.path.join(RESULTS, f"fit-{args.gas}.json")) as f:
        fitted = json.load(f)
    measured = np.array(v["measured"])
    model = np.array(v["model"])
    cv = np.array(v["cv"], dtype=float)
    small = np.array([k == "small" for k in v["kind"]])
    rb = [r if r is not None else -1 for r in v["rotatable_bonds"]]
    flexible = np.array([r > FLEXIBLE for r in rb]) & small
    rigid = small & ~flexible
    size = [next(f"{lo}-{hi}" for lo, hi in SIZE_BINS if lo <= m < hi) for m in measured]
    has_cv = ~np.isnan(cv)
    report = {
        "gas": args.gas, "params": fitted["params"], "charges": fitted["charges"],
        "conformers": fitted["conformers"],
        "training_fit": {"all": stats(model[small], measured[small]), "rigid": stats(model[rigid], measured[rigid]),
                         "flexible": stats(model[flexible], measured[flexible])},
        "cv": {"all": stats(cv[has_cv & small], measured[has_cv & small]),
               "rigid": stats(cv[has_cv & rigid], measured[has_cv & rigid]),
               "flexible": stats(cv[has_cv & flexible], measured[has_cv & flexible])},
        "cv_by_size": breakdown(cv[has_cv & small], measured[has_cv & small],
                                [s for s, k in zip(size, has_cv & small) if k]),
        "cv_by_class": breakdown(cv[has_cv & small], measured[has_cv & small],
                                 [c for c, k in zip(v["class"], has_cv & small) if k]),
        "folds": [{"held_out": f["held_out"], "n": f["n_test"], "params": f["params"],
                   **stats(np.array(f["direct"]), measured[f["test_index"]])} for f in v["folds"]],
        "proteins": [{"name": n, "measured": float(m), "model": float(c), "error_pct": float(100 * (c / m - 1))}
                     for n, m, c, k in zip(v["names"], measured, model, v["kind"]) if k == "protein"],
    }
    # A trend with size: least-squares slope of the CV error against log(CCS), as % across the range.
    if has_cv[small].sum() > 2:
        x = np.log(measured[has_cv & small])
        y = 100 * (cv[has_cv & small] / measured[has_cv & small] - 1)
        slope = np.polyfit(x, y, 1)[0]
        report["cv_size_trend_pct_across_range"] = float(slope * (x.max() - x.min()))
    with open(os.path.join(RESULTS, f"report-{args.gas}.json"), "w") as f:
        json.dump(report, f, indent=1)
    plots(args.gas, v, measured, model, cv, small, flexible)
    with open(os.path.join(RESULTS, f"report-{args.gas}.md"), "w") as f:
        f.write(markdown(report))
    print(json.dumps({k: report[k] for k in ("training_fit", "cv", "proteins")}, indent=1))


def markdown(r: dict) -> str:
    """The report's tables, as docs/accuracy.md shows them."""
    def row(label, s):
        if not s or s.get("n", 0) == 0:
            return f"| {label} | 0 | | | | | |\n"
        return (f"| {label} | {s['n']} | {s['mae']:.2f} | {s['median']:.2f} | {s['p90']:.2f} | {s['max']:.1f} "
                f"| {s['mse']:+.2f} |\n")
    head = "| | n | mean abs. (%) | median abs. (%) | 90th pct. (%) | max (%) | mean signed (%) |\n|---|---|---|---|---|---|---|\n"
    out = f"### {r['gas']}\n\nErrors of the cross-validated predictions (each ion computed with a model that never saw it):\n\n" + head
    for k, label in (("all", "all small ions"), ("rigid", f"≤ {FLEXIBLE} rotatable bonds"),
                     ("flexible", f"> {FLEXIBLE} rotatable bonds")):
        out += row(label, r["cv"][k])
    out += "\nTraining fit (the final model on every ion):\n\n" + head
    for k, label in (("all", "all small ions"), ("rigid", f"≤ {FLEXIBLE} rotatable bonds"),
                     ("flexible", f"> {FLEXIBLE} rotatable bonds")):
        out += row(label, r["training_fit"][k])
    out += "\nCross-validated, by measured CCS (Å²):\n\n" + head
    for k, s in r["cv_by_size"].items():
        out += row(k, s)
    if "cv_size_trend_pct_across_range" in r:
        out += (f"\nTrend with size (least-squares slope of the error against log CCS, across the range): "
                f"{r['cv_size_trend_pct_across_range']:+.2f} %.\n")
    out += "\nCross-validated, by chemical class:\n\n" + head
    for k, s in r["cv_by_class"].items():
        out += row(k, s)
    out += "\nFolds (each fold's model run on the ions it held out):\n\n| held out | n | mean abs. (%) | mean signed (%) | probe (Å) | diffuse fraction |\n|---|---|---|---|---|---|\n"
    for fold in r["folds"]:
        if fold.get("n", 0) and "mae" in fold:
            out += (f"| {SOURCE_NAMES.get(fold['held_out'], fold['held_out'])} | {fold['n']} | {fold['mae']:.2f} | "
                    f"{fold['mse']:+.2f} | {fold['params']['probe_radius_A']:.3f} | "
                    f"{fold['params']['diffuse_fraction']:.3f} |\n")
    if r["proteins"]:
        out += "\nProteins (final model):\n\n| ion | measured (Å²) | computed (Å²) | error (%) |\n|---|---|---|---|\n"
        for p in r["proteins"]:
            out += f"| {p['name']} | {p['measured']:.0f} | {p['model']:.0f} | {p['error_pct']:+.1f} |\n"
    return out


def plots(gas, v, measured, model, cv, small, flexible):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    img = os.path.join(ROOT, "docs", "img")
    os.makedirs(img, exist_ok=True)
    has_cv = ~np.isnan(cv)
    fig, ax = plt.subplots(figsize=(5.2, 5))
    lo, hi = measured.min() * 0.9, measured.max() * 1.1
    ax.plot([lo, hi], [lo, hi], "k-", lw=0.8)
    for f, style in ((1.05, ":"), (0.95, ":")):
        ax.plot([lo, hi], [lo * f, hi * f], "k" + style, lw=0.6)
    m = has_cv & small & ~flexible
    ax.scatter(measured[m], cv[m], s=9, label="cross-validated, rigid (≤ 8 rotatable bonds)")
    m = has_cv & flexible
    ax.scatter(measured[m], cv[m], s=9, marker="^", label="cross-validated, flexible")
    m = ~small
    ax.scatter(measured[m], model[m], s=30, marker="s", color="C3", label="proteins (model)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("measured CCS (Å²)")
    ax.set_ylabel("computed CCS (Å²)")
    ax.set_title(f"{gas}: computed against measured (±5 % dotted)")
    ax.legend(fontsize=7, loc="upper left")
    fig.tight_layout()
    fig.savefig(os.path.join(img, f"accuracy-{gas.lower()}-parity.png"), dpi=110)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(6, 3.6))
    err_cv = 100 * (cv / measured - 1)
    err_model = 100 * (model / measured - 1)
    m = has_cv & small
    ax.scatter(measured[m & ~flexible], err_cv[m & ~flexible], s=9, label="cross-validated, rigid")
    ax.scatter(measured[m & flexible], err_cv[m & flexible], s=9, marker="^", label="cross-validated, flexible")
    ax.scatter(measured[~small], err_model[~small], s=30, marker="s", color="C3", label="proteins (model)")
    ax.axhline(0, color="k", lw=0.8)
    for y in (-5, 5):
        ax.axhline(y, color="k", lw=0.5, ls=":")
    ax.set_xscale("log")
    ax.set_xlabel("measured CCS (Å²)")
    ax.set_ylabel("error (%)")
    ax.set_title(f"{gas}: error against size")
    ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(os.path.join(img, f"accuracy-{gas.lower()}-size.png"), dpi=110)
    plt.close(fig)



CHARGE_PLACEMENT = {"centroid": "centroid", "formal": "file"}
CONFORMER_RULES = {
    "shipped": "the structure as given",
    "compact": "for structures built from SMILES: of 100 ETKDGv3 conformers, each minimised with MMFF94 in the "
               "gas phase, the one with the smallest heavy-atom radius of gyration within 3 kcal/mol of the "
               "lowest energy (calibration/structures.py)",
    "lowest": "for structures built from SMILES: the lowest MMFF94 energy of 100 ETKDGv3 conformers",
    "boltzmann": "for structures built from SMILES: Boltzmann average over up to 5 distinct MMFF94 conformers "
                 "within 3 kcal/mol",
}


def cmd_model(args):
    with open(os.path.join(RESULTS, f"report-{args.gas}.json")) as f:
        report = json.load(f)
    with open(os.path.join(RESULTS, f"fit-{args.gas}.json")) as f:
        fitted = json.load(f)
    pj = fitted["params"]
    offsets = pj["radius_offsets_A"]
    other = other_offset(pj)
    radii = model_radii(pj)
    name = f"{args.gas.lower()}-{args.version}"
    cv = report["cv"]["all"]
    model = {
        "name": name, "version": args.version, "gas": args.gas, "calibrated": True,
        "description": (f"fitted to {len(fitted['ions'])} measured {args.gas} cross sections; cross-validated "
                        f"mean absolute error {cv['mae']:.1f} % on {cv['n']} small ions"),
        "radii_A": radii,
        "other_elements": {"radius_offset_A": round(other, 4),
                           "rule": "elements not listed take their default table radius (Bondi 1964, else "
                                   "Mantina 2009) plus the mean offset fitted for C, N and O"},
        "probe_radius_A": pj["probe_radius_A"],
        "diffuse_fraction": pj["diffuse_fraction"],
        "reflection": "cosine", "reemission": fitted["reemission"],
        "charge_placement": CHARGE_PLACEMENT[fitted["charges"]],
        "conformer_rule": CONFORMER_RULES[fitted["conformers"]],
        "accuracy": {"deltatenhance": fitted["design"]["deltatenhance"], "launch_energy_kT": 0.001},
        "provenance": {
            "data": ccsdata.references(DATA, args.gas), "data_folder": "shared/data/ccs (see its README)",
            "fitted_elements": [e for e in FITTED_ELEMENTS if e in offsets],
            "elements_without_data": [e for e in FITTED_ELEMENTS if e not in offsets],
            "charges_fitted_with": fitted["charges"], "conformers_fitted_with": fitted["conformers"],
            "fit_date": fitted["date"], "program_commit": fitted["commit"],
            "fitting_program": "calibration/fit_model.py (docs/accuracy.md)",
            "objective": "sum of squared relative errors + Gaussian prior (0.15 A) on element radius offsets",
            "cross_validation": {"scheme": "leave one source out" if args.gas == "N2" else "leave one ion out",
                                 "all": cv, "rigid": report["cv"]["rigid"], "flexible": report["cv"]["flexible"],
                                 "folds": [{k: f[k] for k in ("held_out", "n", "mae", "mse")}
                                           for f in report["folds"] if "mae" in f][:40]},
            "training_fit": report["training_fit"]["all"],
            "proteins": report["proteins"],
        },
    }
    path = os.path.join(ROOT, "models", f"{name}.json")
    with open(path, "w") as f:
        json.dump(model, f, indent=2)
        f.write("\n")
    print("wrote", path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    # Fit runs share seeds, so few rotations suffice for their differences; the validation
    # runs are judged one by one and take many rotations (the orientation spread dominates).
    sampling = {"compare": (20, 5000), "fit": (20, 5000), "validate": (250, 2000), "report": (0, 0)}
    for name in ("compare", "fit", "validate", "report"):
        p = sub.add_parser(name)
        p.add_argument("--gas", required=True, choices=sorted(GRIDS))
        p.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 1))
        p.add_argument("--rotations", type=int, default=sampling[name][0])
        p.add_argument("--trajectories", type=int, default=sampling[name][1])
        p.add_argument("--subset", default=None, help="a number of ions, or 'flexible'")
    cp = sub.choices["compare"]
    cp.add_argument("--schemes", default="centroid,formal,gasteiger,mmff")
    cp.add_argument("--rules", default="shipped,lowest,compact,boltzmann")
    cp.add_argument("--reemission", default="thermal,incident")
    cp.add_argument("--diffuse-only", action="store_true", help="only fully diffuse contacts (a = 1)")
    sub.choices["model"] = mp = sub.add_parser("model")
    mp.add_argument("--gas", required=True, choices=sorted(GRIDS))
    mp.add_argument("--version", default="2027.1")
    sub.choices["fit"].add_argument("--anchor", action="store_true",
                                    help="re-level the surrogate on the validation runs of the previous fit")
    for name in ("fit", "validate"):
        p = sub.choices[name]
        p.add_argument("--charges", default="centroid")
        p.add_argument("--conformers", default="shipped")
        p.add_argument("--reemission", default="thermal")
    args = ap.parse_args(argv)
    {"compare": cmd_compare, "fit": cmd_fit, "validate": cmd_validate, "report": cmd_report, "model": cmd_model}[args.command](args)


if __name__ == "__main__":
    main()
