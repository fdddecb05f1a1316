"""Tests of calibration/structures.py on ions of the calibration data set.

Run with Debian's interpreter (it has RDKit): /usr/bin/python3 -m pytest calibration/tests
Few conformers are generated here (N_TEST) to keep the run short.
"""
import csv
import json
import os
import shutil
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import structures as S  # noqa: E402

DATA = os.environ.get("QUINTAREL_CCS_DATA",
                      os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "data", "ccs"))
N_TEST = 12

pytestmark = pytest.mark.skipif(not os.path.isdir(os.path.join(DATA, "n2")),
                                reason="calibration data not found")


def sdf(ion_id):
    sub = "he" if ion_id.startswith("HT") else "n2"
    return os.path.join(DATA, sub, ion_id + ".sdf")


def n2_row(ion_id):
    with open(os.path.join(DATA, "n2", "index.csv"), newline="") as f:
        return next(r for r in csv.DictReader(f) if r["id"] == ion_id)


@pytest.fixture(scope="module")
def alprenolol():
    """Protonated alprenolol: one stereocentre, 8 rotatable bonds, 42 atoms."""
    mol = S.load_ion(sdf("HT014"))
    return mol, S.mmff_ensemble(mol, n_confs=N_TEST)


@pytest.mark.parametrize("ion_id", ["T0010", "T0048"])   # tetrabutylammonium, atrazine
def test_charges_sum_to_the_net_charge(ion_id):
    mol = S.load_ion(sdf(ion_id))
    assert S.net_charge(mol) == 1
    for scheme in S.CHARGE_SCHEMES:
        q = S.atom_charges(mol, scheme)
        assert q.shape == (mol.GetNumAtoms(),) and np.all(np.isfinite(q))
        assert q.sum() == pytest.approx(1.0, abs=1e-9), scheme
    formal = S.atom_charges(mol, "formal")
    row = n2_row(ion_id)
    if row["adduct"] == "[M+H]+":   # the proton's atom carries the formal charge
        assert np.flatnonzero(formal).tolist() == [int(row["protonated_atom_index"])]
    # the partial-charge schemes spread the charge over the ion
    for scheme in ("gasteiger", "mmff"):
        q = S.atom_charges(mol, scheme)
        assert np.count_nonzero(np.abs(q) > 0.05) > 1 and not np.allclose(q, formal)


def test_every_rule_keeps_atoms_order_and_stereo(alprenolol):
    mol, ens = alprenolol
    ref = S.shipped_coords(mol)
    bonds = np.array([(b.GetBeginAtomIdx(), b.GetEndAtomIdx()) for b in mol.GetBonds()])
    ref_len = np.linalg.norm(ref[bonds[:, 0]] - ref[bonds[:, 1]], axis=1)
    from rdkit import Chem
    ref_cip = Chem.FindMolChiralCenters(mol, includeUnassigned=True, useLegacyImplementation=False)
    assert ref_cip                                  # the test needs a stereocentre
    for rule in S.RULES:
        confs = S.conformers(mol, rule, ensemble=ens)
        assert confs
        assert sum(w for _, w in confs) == pytest.approx(1.0, abs=1e-12), rule
        for x, w in confs:
            assert x.shape == ref.shape and w > 0
            # same atoms in the same order: every bond keeps its length (a reordering
            # or a swapped hydrogen breaks some bond by far more than 0.1 A)
            length = np.linalg.norm(x[bonds[:, 0]] - x[bonds[:, 1]], axis=1)
            assert np.max(np.abs(length - ref_len)) < 0.1, rule
            m = Chem.Mol(mol)
            for i in range(len(x)):
                m.GetConformer().SetAtomPosition(i, x[i].tolist())
            Chem.AssignStereochemistryFrom3D(m)
            assert Chem.FindMolChiralCenters(m, includeUnassigned=True,
                                             useLegacyImplementation=False) == ref_cip, rule
            assert [a.GetSymbol() for a in m.GetAtoms()] == [a.GetSymbol() for a in mol.GetAtoms()]


def test_rules_choose_as_documented(alprenolol):
    mol, ens = alprenolol
    e = ens.energies
    assert len(e) == N_TEST and np.all(np.isfinite(e))
    low = S.conformers(mol, "lowest", ensemble=ens)
    comp = S.conformers(mol, "compact", ensemble=ens)
    assert np.allclose(low[0][0], ens.coords[np.argmin(e)])
    rg_low = S.radius_of_gyration(mol, low[0][0])
    rg_comp = S.radius_of_gyration(mol, comp[0][0])
    assert rg_comp <= rg_low + 1e-12
    # compact is the smallest Rg inside the window, and lies in it
    i_comp = int(np.argmin(np.abs(ens.coords - comp[0][0]).reshape(len(e), -1).max(axis=1)))
    assert e[i_comp] - e.min() <= S.ENERGY_WINDOW
    in_window = np.flatnonzero(e - e.min() <= S.ENERGY_WINDOW)
    assert rg_comp == pytest.approx(min(S.radius_of_gyration(mol, ens.coords[i]) for i in in_window))
    # boltzmann: lowest first, distinct members, weights exp(-dE/kT)
    idx, w = S.select(mol, ens, "boltzmann")
    assert idx[0] == int(np.argmin(e)) and 1 <= len(idx) <= S.MAX_BOLTZMANN
    assert w.sum() == pytest.approx(1.0)
    kt = S.R_KCAL * S.TEMPERATURE
    assert np.allclose(w / w[0], np.exp(-(e[idx] - e[idx[0]]) / kt))
    heavy = S.heavy_atom_indices(mol)
    orders = S._symmetry_orders(mol)
    for a in range(len(idx)):
        for b in range(a):
            assert S.heavy_rmsd(ens.coords[idx[a]][heavy], ens.coords[idx[b]][heavy],
                                orders) >= S.RMSD_DUPLICATE


def test_conformers_are_deterministic():
    mol = S.load_ion(sdf("T0010"))
    a = S.mmff_ensemble(mol, n_confs=4)
    b = S.mmff_ensemble(mol, n_confs=4)
    assert np.array_equal(a.coords, b.coords) and np.array_equal(a.energies, b.energies)


@pytest.mark.parametrize("ion_id, expected", [
    ("T0004", "carbohydrate"),               # beta-cyclodextrin
    ("T0035", "peptide"),                    # bradykinin
    ("HT003", "peptide"),                    # (Ala)5
    ("T0424", "lipid"),                      # a phosphatidylcholine (also a quaternary N)
    ("T0277", "lipid"),                      # sphinganine, an amine with a C15 chain
    ("T0010", "quaternary ammonium/[M]+"),   # tetrabutylammonium
    ("T0022", "amino acid"),                 # leucine
    ("HT014", "drug/small molecule"),        # alprenolol, a secondary ammonium
    ("T0288", "drug/small molecule"),        # cinnamaldehyde-H+: its O-H stays an explicit atom
])
def test_chemical_class(ion_id, expected):
    d = S.describe(S.load_ion(sdf(ion_id)))
    assert d["class"] == expected


def test_describe_counts_heavy_atom_rotatable_bonds():
    d = S.describe(S.load_ion(sdf("T0010")))    # N(CH2CH2CH2CH3)4+: 3 per butyl
    assert d["rotatable_bonds"] == 12 and d["heavy_atoms"] == 17
    assert d["mass"] == pytest.approx(242.47, abs=0.01)


def test_hydrogen_kept_by_removehs_is_not_a_heavy_atom():
    # in [OH+]=C/C=C/Ph the O-H defines a double-bond stereo and survives Chem.RemoveHs
    mol = S.load_ion(sdf("T0288"))
    assert S.describe(mol)["heavy_atoms"] == 10
    ens = S.mmff_ensemble(mol, n_confs=8)
    assert np.sum(ens.energies - ens.energies.min() <= S.ENERGY_WINDOW) >= 2   # compared
    idx, w = S.select(mol, ens, "boltzmann")
    assert w.sum() == pytest.approx(1.0)


def test_build_records_failures_falls_back_and_caches(tmp_path, monkeypatch, capsys):
    data = tmp_path / "data"
    (data / "n2").mkdir(parents=True)
    (data / "he").mkdir()
    row = n2_row("T0039")
    with open(data / "n2" / "index.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(row))
        w.writeheader()
        w.writerow(row)
    with open(os.path.join(DATA, "he", "index.csv")) as f:
        (data / "he" / "index.csv").write_text(f.readline())
    shutil.copy(sdf("T0039"), data / "n2" / "T0039.sdf")

    def broken(*args, **kwargs):
        raise RuntimeError("embedding refused")
    monkeypatch.setattr(S, "mmff_ensemble", broken)
    out = tmp_path / "out"
    args = ["build", "--data", str(data), "--out", str(out), "--jobs", "1", "--conformers", "3"]
    assert S.main(args) == 0
    failures = json.loads((out / "failures.json").read_text())
    assert list(failures) == ["T0039"] and "embedding refused" in failures["T0039"][0]
    shipped = S.shipped_coords(S.load_ion(sdf("T0039")))
    for rule in S.BUILT_RULES:
        with np.load(out / "T0039" / f"conf_{rule}.npz") as z:
            assert z["coords"].shape == (1,) + shipped.shape and bool(z["fallback"])
            assert np.allclose(z["coords"][0], shipped) and z["weights"].tolist() == [1.0]
    charges = json.loads((out / "T0039" / "charges.json").read_text())
    assert set(charges) == set(S.CHARGE_SCHEMES) and sum(charges["mmff"]) == pytest.approx(1.0, abs=1e-4)
    capsys.readouterr()
    assert S.main(args) == 0                    # second run: nothing to rebuild
    assert "1 cached, 0 to build" in capsys.readouterr().out
    assert "T0039" in json.loads((out / "failures.json").read_text())
