"""The fitting program: it recovers known parameters, keeps held-out sources out of their
folds, and its runner turns a job into the program call it means."""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import fit_model  # noqa: E402
from ccsdata import Ion  # noqa: E402
from runner import Contact, Job, Runner, program  # noqa: E402
from surrogate import Design, Surrogate  # noqa: E402


def synthetic(n=60, seed=3):
    """Ions of assorted size and composition with a surrogate whose truth is known."""
    rng = np.random.default_rng(seed)
    design = Design("N2", (0.2, 0.7, 1.2, 1.7), ("H", "C", "O"))
    ions, coef, deriv = [], np.zeros((n, 2, 4)), np.zeros((n, 2, 3))
    for i in range(n):
        radius = rng.uniform(3.0, 9.0)  # an effective size; CCS ~ pi (radius + p)^2
        sources = ("alpha",) if i % 3 == 0 else ("beta",) if i % 3 == 1 else ("gamma", "beta")
        ions.append(Ion(f"X{i}", f"x{i}", "N2", 0.0, sources, ["H", "C", "O"], np.zeros((3, 3)), 1))
        for c, factor in enumerate((1.0, 1.0 + np.pi / 8)):
            x = 1.2  # p_mid
            # pi f (r + p)^2 as a cubic in (p - x)
            coef[i, c] = [0.0, np.pi * factor, 2 * np.pi * factor * (radius + x), np.pi * factor * (radius + x) ** 2]
            deriv[i, c] = np.pi * factor * 2 * (radius + x) * rng.dirichlet([2, 2, 2])
    at_mid = coef[..., 3].copy()
    return ions, Surrogate(design, coef, deriv, at_mid, np.zeros((n, 2)))


def test_fit_recovers_known_parameters():
    ions, sur = synthetic()
    truth = (0.9, 0.4, np.array([-0.05, 0.10, 0.0]))
    measured = sur.predict(*truth)
    got = fit_model.fit(sur, measured)
    assert got.probe == pytest.approx(0.9, abs=0.05)
    assert got.diffuse == pytest.approx(0.4, abs=0.05)
    # The prior pulls offsets toward zero a little; the predictions must still be near exact.
    assert np.max(np.abs(sur.predict(got.probe, got.diffuse, got.offsets) / measured - 1)) < 0.01


def test_cross_validation_never_trains_on_the_held_out_source():
    ions, sur = synthetic()
    measured = sur.predict(0.9, 0.4, np.zeros(3))
    seen = []
    original = fit_model.fit

    def spy(s, m, *args, **kwargs):
        seen.append(set(np.round(m, 9)))
        return original(s, m, *args, **kwargs)

    fit_model.fit = spy
    try:
        _, folds = fit_model.cross_validate(ions, sur, measured)
    finally:
        fit_model.fit = original
    assert [f["held_out"] for f in folds] == ["alpha", "beta", "gamma"]
    for fold, trained in zip(folds, seen):
        held = {round(measured[k], 9) for k in fold["test_index"]}
        assert not (held & trained)
        # An ion measured by two sources leaves with either of them.
        assert all(fold["held_out"] in ions[k].sources for k in fold["test_index"])


def test_stats_are_relative_errors_in_percent():
    s = fit_model.stats(np.array([101.0, 98.0, 110.0]), np.array([100.0, 100.0, 100.0]))
    assert s["mae"] == pytest.approx((1 + 2 + 10) / 3)
    assert s["mse"] == pytest.approx((1 - 2 + 10) / 3)
    assert s["max"] == pytest.approx(10.0)


@pytest.mark.skipif(not os.path.exists(program()) and not os.environ.get("QUINTAREL"), reason="program not built")
def test_runner_calls_the_program_with_the_job_settings(tmp_path):
    # A single sphere of contact radius 8.5 + 1.5 A with the charge at its centre, specular:
    # pi R^2 plus some polarization attraction (0.05 kT at contact in N2).
    ion = Ion("S1", "sphere", "N2", 0.0, ("t",), ["C"], np.zeros((1, 3)), 1)
    job = Job(ion, np.array([8.5]), None, Contact("N2", 1.5, 0.0, rotations=4, trajectories=3000))
    assert job.table().split() == ["0.000000", "0.000000", "0.000000", "8.500000"]
    runner = Runner(str(tmp_path / "cache.jsonl"), jobs=1)
    (result,) = runner.run([job])
    assert 1.0 < result["ccs"] / (np.pi * 100.0) < 1.2
    # A second runner reads the result from the cache without running anything.
    again = Runner(str(tmp_path / "cache.jsonl"), jobs=1, exe="/nonexistent")
    assert again.run([job])[0] == result


@pytest.mark.skipif(not os.path.exists(program()) and not os.environ.get("QUINTAREL"), reason="program not built")
def test_written_model_file_makes_the_program_compute_what_the_fit_computed(tmp_path, monkeypatch):
    # The model file is what users get: through it, the program must build the very kernel
    # inputs of the fit's own runs (element radii, probe, diffuse fraction, time step).
    import json
    import subprocess
    pj = {"probe_radius_A": 0.7851, "diffuse_fraction": 0.9876,
          "radius_offsets_A": {"H": -0.1422, "C": -0.157, "N": -0.0641, "O": 0.2781}}
    design = {"gas": "N2", "reemission": "thermal", "deltatenhance": 1600.0}
    fitted = {"params": pj, "design": design, "reemission": "thermal", "charges": "centroid",
              "conformers": "compact", "ions": ["a"], "date": "2027-01-01", "commit": "abc"}
    stats = {"n": 1, "mae": 1.0, "median": 1.0, "p90": 1.0, "max": 1.0, "mse": 0.0}
    report = {"cv": {"all": stats, "rigid": stats, "flexible": stats}, "training_fit": {"all": stats},
              "folds": [], "proteins": []}
    (tmp_path / "models").mkdir()
    (tmp_path / "fit-N2.json").write_text(json.dumps(fitted))
    (tmp_path / "report-N2.json").write_text(json.dumps(report))
    monkeypatch.setattr(fit_model, "RESULTS", str(tmp_path))
    monkeypatch.setattr(fit_model, "ROOT", str(tmp_path))
    monkeypatch.setattr(fit_model.ccsdata, "references", lambda root, gas: ["a reference"])
    fit_model.main(["model", "--gas", "N2", "--version", "9.9"])
    model_path = tmp_path / "models" / "n2-9.9.json"

    elements = ["N", "H", "H", "H", "H", "C", "O"]
    coords = np.array([[0, 0, 0], [1.0, 0, 0], [-0.3, 0.9, 0], [-0.3, -0.5, 0.8], [-0.3, -0.5, -0.8],
                       [0.5, 1.9, 1.2], [1.6, 2.2, 1.5]])
    xyz = tmp_path / "ion.xyz"
    xyz.write_text(f"{len(elements)}\nion\n" + "".join(f"{e} {x} {y} {z}\n" for e, (x, y, z) in zip(elements, coords)))
    exe = os.environ.get("QUINTAREL") or program()
    run = subprocess.run([exe, str(xyz), "--model", str(model_path), "-q", "--json", "-j", "1", "-r", "3",
                          "-n", "400", "-s", "5", "--ion-mass", "1e30"], capture_output=True, text=True, check=True)
    via_model = json.loads(run.stdout)["runs"][0]["kernel_inputs"]

    ion = Ion("M1", "m", "N2", 0.0, ("t",), elements, coords, 1)
    (job,) = fit_model.model_jobs(ion, pj, design, "centroid", 3, 400)
    table = tmp_path / "fit.table"
    table.write_text(job.table())
    run = subprocess.run([exe, str(table), "--model", "elements", "-q", "--json", "-j", "1", "-z", "1",
                          "--probe-radius", repr(pj["probe_radius_A"]), "-a", repr(pj["diffuse_fraction"]),
                          "--deltatenhance", "1600", "-r", "3", "-n", "400", "-s", "5", "--ion-mass", "1e30"],
                         capture_output=True, text=True, check=True)
    via_fit = json.loads(run.stdout)["runs"][0]["kernel_inputs"]
    for key in ("r_probe", "a", "deltatenhance", "diffusive", "random_C", "Kappa", "boxdomain"):
        assert via_model[key] == via_fit[key], key
    assert [row[3] for row in via_model["DATA_atoms"]] == [row[3] for row in via_fit["DATA_atoms"]]
