"""Structures of the calibration ions: charges, conformers and a short description.

The calibration data (shared/data/ccs, see its README) ship one RDKit/MMFF94 structure
per ion, the lowest of only 20 conformers, which may be too extended for flexible ions.
This module rebuilds alternatives from the same molecule (same atoms, same order, same
formal charges and stereochemistry) so that the contact-model fit can test how much the
structure matters:

    load_ion(sdf_path) -> rdkit Mol           hydrogens, 3D coordinates, formal charges
    atom_charges(mol, scheme) -> (N,) array   "formal" | "gasteiger" | "mmff"
    conformers(mol, rule, n_confs=N_CONFORMERS, ensemble=None) -> [(coords (N,3), weight)]
                                              "shipped" | "lowest" | "compact" | "boltzmann"
    mmff_ensemble(mol, n_confs, seed) -> Ensemble   the minimised ETKDG conformers
    describe(mol) -> dict                     rotatable bonds, heavy atoms, mass, Rg, class
    classify(mol) -> str                      the chemical class (rules in its docstring)

Command line (Debian's /usr/bin/python3, which has RDKit):

    structures.py build --data DATA --out calibration/cache/structures --jobs 8
    structures.py table --data DATA --out calibration/cache/structures > table.csv

Cache layout, one folder per ion under OUT: OUT/<id>/describe.json, charges.json
({scheme: [charge per atom]}), conf_lowest.npz, conf_compact.npz, conf_boltzmann.npz
(arrays coords K x N x 3 in angstrom, weights K, energies K in kcal/mol (MMFF94; NaN for a
fallback), rg K, fallback scalar bool) and failure.json when something failed; OUT/failures.json
collects the failures of the last build. The "shipped" rule is read from the SDF itself.
"""
from __future__ import annotations

import os

if __name__ == "__main__":
    # One thread per worker process: the parallelism is across ions.
    for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(_var, "1")

import argparse
import csv
import dataclasses
import json
import math
import multiprocessing
import sys
import time
import traceback

import numpy as np
from rdkit import Chem, RDLogger
from rdkit.Chem import AllChem, Descriptors, rdMolDescriptors, rdPartialCharges
from rdkit.Chem import rdForceFieldHelpers

# ---------------------------------------------------------------------------------------
# Conformer search parameters.
# 100 ETKDGv3 conformers: five times the 20 of the shipped structures, enough for the
# lowest/compact choice of the flexible ions here (up to ~25 rotatable bonds) to be stable,
# while the whole data set still builds in minutes on 8 cores.
N_CONFORMERS = 100
# Fixed seed: every rule is deterministic and the cache is reproducible.
EMBED_SEED = 20240611
# MMFF94 minimisation iterations per conformer.
MMFF_MAX_ITERS = 2000
# Energy window for "compact" and "boltzmann": 3 kcal/mol is ~5 kT at room temperature,
# i.e. conformers above it carry < 1 % Boltzmann weight, and it is roughly the accuracy
# of MMFF94 relative conformer energies, so anything inside is a plausible structure.
ENERGY_WINDOW = 3.0          # kcal/mol
# Duplicates for "boltzmann": heavy-atom RMSD below this after optimal superposition.
RMSD_DUPLICATE = 0.5         # angstrom
# At most this many distinct conformers in the Boltzmann ensemble (the lowest energies):
# each costs a full trajectory calculation.
MAX_BOLTZMANN = 5
TEMPERATURE = 298.15         # K
R_KCAL = 1.987204259e-3      # gas constant, kcal/(mol K)
# Gas phase: constant dielectric 1 and, in effect, no non-bonded cutoff (RDKit drops pairs
# farther apart than this in the starting geometry; every ion here is far smaller).
MMFF_DIELECTRIC = 1.0
MMFF_NONBONDED_THRESH = 1.0e4  # angstrom
# Symmetry-equivalent atom orderings tried in the duplicate test (graph automorphisms of
# the heavy atoms); capped because symmetric ions (e.g. tetraalkylammoniums) have many.
MAX_SYMMETRY_MATCHES = 1000

CHARGE_SCHEMES = ("formal", "gasteiger", "mmff")
RULES = ("shipped", "lowest", "compact", "boltzmann")
BUILT_RULES = ("lowest", "compact", "boltzmann")
MAX_JOBS = 8                 # colleagues share the machine's other cores


# ---------------------------------------------------------------------------------------
# Loading and charges

def load_ion(sdf_path) -> Chem.Mol:
    """The ion of an SDF (V2000) file with its hydrogens, coordinates and formal charges.

    Stereochemistry comes from the 3D coordinates, so conformer generation keeps it.
    Raises ValueError if RDKit cannot read or sanitise the file.
    """
    mol = Chem.MolFromMolFile(str(sdf_path), removeHs=False, sanitize=True)
    if mol is None:
        raise ValueError(f"RDKit cannot read {sdf_path}")
    if mol.GetNumConformers() != 1 or not mol.GetConformer().Is3D():
        raise ValueError(f"{sdf_path}: expected one 3D structure")
    Chem.AssignStereochemistryFrom3D(mol)
    mol.SetProp("_Name", os.path.splitext(os.path.basename(str(sdf_path)))[0])
    return mol


def net_charge(mol) -> int:
    return int(Chem.GetFormalCharge(mol))


def _mmff_properties(mol):
    props = rdForceFieldHelpers.MMFFGetMoleculeProperties(mol, mmffVariant="MMFF94")
    if props is None:
        raise ValueError("MMFF94 has no parameters for this ion (atom typing failed)")
    props.SetMMFFDielectricModel(1)          # 1: constant dielectric (not distance-dependent)
    props.SetMMFFDielectricConstant(MMFF_DIELECTRIC)
    return props


def atom_charges(mol, scheme: str) -> np.ndarray:
    """Partial charges (elementary charges), one per atom, summing to the net formal charge.

    "formal":    the formal charges of the SDF.
    "gasteiger": RDKit Gasteiger-Marsili on the charged ion. If the sum misses the formal
                 total by more than 1e-6 the difference is spread uniformly over all atoms
                 (q_i += (Q - sum q) / N); NaN charges (no parameters) raise ValueError.
    "mmff":      RDKit MMFF94 partial charges; ValueError if MMFF94 cannot type the ion.
    """
    total = net_charge(mol)
    work = Chem.Mol(mol)            # both charge models may perceive aromaticity anew
    if scheme == "formal":
        q = np.array([a.GetFormalCharge() for a in work.GetAtoms()], dtype=float)
    elif scheme == "gasteiger":
        rdPartialCharges.ComputeGasteigerCharges(work, nIter=12, throwOnParamFailure=True)
        q = np.array([a.GetDoubleProp("_GasteigerCharge") for a in work.GetAtoms()])
        if not np.all(np.isfinite(q)):
            raise ValueError("Gasteiger charges are not finite (missing parameters)")
        if abs(q.sum() - total) > 1e-6:
            q = q + (total - q.sum()) / q.size
    elif scheme == "mmff":
        props = _mmff_properties(work)
        q = np.array([props.GetMMFFPartialCharge(i) for i in range(work.GetNumAtoms())])
        if abs(q.sum() - total) > 1e-3:
            raise ValueError(f"MMFF94 charges sum to {q.sum():.4f}, not {total}")
        q = q + (total - q.sum()) / q.size   # remove round-off only
    else:
        raise ValueError(f"unknown charge scheme {scheme!r}; expected one of {CHARGE_SCHEMES}")
    return q


# ---------------------------------------------------------------------------------------
# Geometry helpers

def heavy_atom_indices(mol) -> np.ndarray:
    return np.array([a.GetIdx() for a in mol.GetAtoms() if a.GetAtomicNum() > 1], dtype=int)


def radius_of_gyration(mol, coords) -> float:
    """Geometric (unweighted) radius of gyration of the heavy atoms, angstrom."""
    x = np.asarray(coords, dtype=float)[heavy_atom_indices(mol)]
    return float(np.sqrt(np.mean(np.sum((x - x.mean(axis=0)) ** 2, axis=1))))


def shipped_coords(mol) -> np.ndarray:
    return np.array(mol.GetConformer().GetPositions(), dtype=float)


def _kabsch_rmsd(a, b) -> float:
    """RMSD of point sets a, b (M x 3) after optimal rotation and translation."""
    a = a - a.mean(axis=0)
    b = b - b.mean(axis=0)
    u, s, vt = np.linalg.svd(a.T @ b)
    d = np.sign(np.linalg.det(u @ vt))
    s[-1] *= d
    msd = (np.sum(a * a) + np.sum(b * b) - 2.0 * np.sum(s)) / a.shape[0]
    return float(math.sqrt(max(msd, 0.0)))


def heavy_atom_mol(mol) -> Chem.Mol:
    """The heavy atoms only, in their order (RemoveHs keeps hydrogens that define a
    double-bond stereo, e.g. in [OH+]=C/C=C/..., so they are removed one by one here)."""
    rw = Chem.RWMol(mol)
    for a in sorted((a.GetIdx() for a in mol.GetAtoms() if a.GetAtomicNum() == 1), reverse=True):
        rw.RemoveAtom(a)
    return rw.GetMol()


def _symmetry_orders(mol) -> list:
    """Heavy-atom orderings equivalent by graph symmetry (index arrays into the heavy atoms)."""
    heavy = heavy_atom_mol(mol)
    matches = heavy.GetSubstructMatches(heavy, uniquify=False, useChirality=False,
                                        maxMatches=MAX_SYMMETRY_MATCHES)
    orders = [np.array(m, dtype=int) for m in matches]
    return orders or [np.arange(heavy.GetNumAtoms())]


def heavy_rmsd(x, y, orders) -> float:
    """Heavy-atom RMSD of two heavy-atom coordinate sets, minimised over symmetric orders."""
    return min(_kabsch_rmsd(x, y[o]) for o in orders)


# ---------------------------------------------------------------------------------------
# Conformers

@dataclasses.dataclass
class Ensemble:
    coords: np.ndarray        # M x N x 3, minimised conformers, atom order of the mol
    energies: np.ndarray      # M, MMFF94 kcal/mol
    n_requested: int
    n_not_converged: int


def mmff_ensemble(mol, n_confs: int = N_CONFORMERS, seed: int = EMBED_SEED) -> Ensemble:
    """ETKDGv3 conformers of the ion, each MMFF94-minimised in the gas phase.

    Raises RuntimeError if no conformer can be embedded, ValueError if MMFF94 cannot
    type the ion.
    """
    work = Chem.Mol(mol)
    work.RemoveAllConformers()
    params = AllChem.ETKDGv3()
    params.randomSeed = int(seed)
    params.numThreads = 1
    params.pruneRmsThresh = -1.0
    cids = list(AllChem.EmbedMultipleConfs(work, numConfs=int(n_confs), params=params))
    if len(cids) < n_confs:
        # Some attempts fail (all of them for some long-chain ions); the missing ones are
        # embedded from random starting coordinates, the usual remedy, with the next seed.
        extra = Chem.Mol(work)
        extra.RemoveAllConformers()
        params.randomSeed = int(seed) + 1
        params.useRandomCoords = True
        for cid in AllChem.EmbedMultipleConfs(extra, numConfs=int(n_confs) - len(cids),
                                              params=params):
            cids.append(work.AddConformer(Chem.Conformer(extra.GetConformer(cid)),
                                          assignId=True))
    if not cids:
        raise RuntimeError("ETKDGv3 embedded no conformer")
    props = _mmff_properties(work)
    coords, energies, not_conv = [], [], 0
    for cid in cids:
        ff = rdForceFieldHelpers.MMFFGetMoleculeForceField(
            work, props, nonBondedThresh=MMFF_NONBONDED_THRESH, confId=cid,
            ignoreInterfragInteractions=False)
        if ff is None:
            raise ValueError("MMFF94 force field could not be set up")
        not_conv += int(ff.Minimize(maxIts=MMFF_MAX_ITERS) != 0)
        energies.append(ff.CalcEnergy())
        coords.append(np.array(work.GetConformer(cid).GetPositions(), dtype=float))
    return Ensemble(np.array(coords), np.array(energies), int(n_confs), not_conv)


def select(mol, ensemble: Ensemble, rule: str):
    """Indices into the ensemble and weights of one rule ("lowest", "compact", "boltzmann")."""
    e = ensemble.energies
    order = np.argsort(e, kind="stable")
    lowest = int(order[0])
    window = [int(i) for i in order if e[i] - e[lowest] <= ENERGY_WINDOW]
    if rule == "lowest":
        return [lowest], np.array([1.0])
    if rule == "compact":
        rg = [radius_of_gyration(mol, ensemble.coords[i]) for i in window]
        return [window[int(np.argmin(rg))]], np.array([1.0])
    if rule == "boltzmann":
        heavy = heavy_atom_indices(mol)
        orders = _symmetry_orders(mol)
        kept = []
        for i in window:                          # energy order: the lowest are kept
            xi = ensemble.coords[i][heavy]
            if all(heavy_rmsd(ensemble.coords[k][heavy], xi, orders) >= RMSD_DUPLICATE
                   for k in kept):
                kept.append(i)
                if len(kept) == MAX_BOLTZMANN:
                    break
        de = e[kept] - e[lowest]
        w = np.exp(-de / (R_KCAL * TEMPERATURE))
        return kept, w / w.sum()
    raise ValueError(f"unknown conformer rule {rule!r}; expected one of {RULES}")


def conformers(mol, rule: str, n_confs: int = N_CONFORMERS, ensemble: Ensemble | None = None):
    """Structures of one rule as a list of (coords N x 3, weight); weights sum to 1.

    "shipped":   the file's coordinates.
    "lowest":    lowest MMFF94 energy of n_confs ETKDGv3 conformers, each minimised.
    "compact":   among those within ENERGY_WINDOW of the lowest, the smallest heavy-atom Rg.
    "boltzmann": distinct (RMSD >= RMSD_DUPLICATE) conformers within ENERGY_WINDOW, at most
                 MAX_BOLTZMANN of the lowest energies, Boltzmann weights at TEMPERATURE.
    Pass a precomputed ensemble (mmff_ensemble) to share it between rules.
    """
    if rule == "shipped":
        return [(shipped_coords(mol), 1.0)]
    if rule not in RULES:
        raise ValueError(f"unknown conformer rule {rule!r}; expected one of {RULES}")
    if ensemble is None:
        ensemble = mmff_ensemble(mol, n_confs=n_confs)
    idx, w = select(mol, ensemble, rule)
    return [(ensemble.coords[i].copy(), float(wi)) for i, wi in zip(idx, w)]


# ---------------------------------------------------------------------------------------
# Description and chemical class

_SMARTS = {k: Chem.MolFromSmarts(v) for k, v in {
    # amide bond whose N sits on the alpha carbon of an amino-acid residue (N-Calpha-C=O)
    "backbone_amide": "[CX3](=O)[NX3][CX4][CX3]=O",
    # free (not acylated) alpha-amino acid, as acid or as N-terminal residue of an amide
    "alpha_amino_acid": "[$([NX4+]),$([NX3;!$(N[CX3]=[O,S,N])])][CX4][CX3](=O)[OX2H1,OX1-,NX3]",
    # ten consecutive acyclic sp3 carbons
    "sp3_chain10": "[CX4;!R]" + "[CX4;!R]" * 9,
    # acyl chain of at least 12 carbons (carbonyl + 11 acyclic non-aromatic carbons)
    "acyl12": "[CX3;!R](=O)" + "~[C;!R;!a]" * 11,
    # glycerophospho- head: glycerol carbon chain with a phosphate ester on a primary O
    "glycerophospho": "[OX2][CH2X4][CHX4]([OX2])[CH2X4][OX2]P(~[OX1,OX2])(~[OX1,OX2])~[OX1,OX2]",
}.items()}


def _sugar_rings(mol) -> int:
    """Saturated 5/6-membered rings of sp3 carbons and exactly one ring oxygen."""
    n = 0
    for ring in mol.GetRingInfo().AtomRings():
        if len(ring) not in (5, 6):
            continue
        atoms = [mol.GetAtomWithIdx(i) for i in ring]
        n_o = sum(a.GetAtomicNum() == 8 for a in atoms)
        n_c = sum(a.GetAtomicNum() == 6 and a.GetHybridization() == Chem.HybridizationType.SP3
                  for a in atoms)
        if n_o == 1 and n_c == len(ring) - 1:
            n += 1
    return n


def _hydroxyls(mol) -> int:
    """O-H groups (including protonated [OH2+]) on sp3 carbons; H may be explicit atoms."""
    n = 0
    for a in mol.GetAtoms():
        if a.GetAtomicNum() == 8 and a.GetTotalNumHs(includeNeighbors=True) >= 1 and any(
                nb.GetAtomicNum() == 6 and nb.GetHybridization() == Chem.HybridizationType.SP3
                for nb in a.GetNeighbors()):
            n += 1
    return n


def _permanent_cation(mol) -> bool:
    """A positive atom without hydrogens not paired with a negative neighbour (e.g. N+ of
    nitro): quaternary ammonium, N-alkyl pyridinium/imidazolium, sulfonium, phosphonium."""
    for a in mol.GetAtoms():
        if a.GetFormalCharge() > 0 and a.GetTotalNumHs(includeNeighbors=True) == 0 and not any(
                nb.GetFormalCharge() < 0 for nb in a.GetNeighbors()):
            return True
    return False


def classify(mol) -> str:
    """A simple chemical class, the first rule that applies:

    1. "peptide": >= 2 amide bonds whose N is on an amino-acid alpha carbon (N-Ca-C=O),
       i.e. tri- and longer peptides (glutathione counts; dipeptides do not).
    2. "lipid": an acyl chain >= C12 or a glycerophospho- head (so phosphocholines and
       acylcarnitines are lipids although permanently charged).
    3. "quaternary ammonium/[M]+": a permanent cation (a positive atom without H).
    4. "lipid": >= 10 consecutive acyclic sp3 carbons (sphingoid bases, tocopherol...).
    5. "carbohydrate": no aromatic atom, >= 1 sugar ring (saturated 5/6-ring, one ring O),
       >= 3 hydroxyls: cyclodextrins, oligo- and monosaccharides (not nucleotides or
       flavonoid glycosides, whose aromatic part dominates).
    6. "amino acid": a free (not acylated) alpha-amino acid N-Ca-C(=O)O, or such a residue
       at the N-terminus of an amide (alpha-dipeptides, gamma-glutamyl dipeptides).
       N-acyl amino acids and conjugates (acylglycines, folates, bile-acid glycines)
       fall through to 7.
    7. otherwise "drug/small molecule".
    """
    heavy = Chem.RemoveHs(mol)
    n_backbone = len(heavy.GetSubstructMatches(_SMARTS["backbone_amide"]))
    if n_backbone >= 2:
        return "peptide"
    if heavy.HasSubstructMatch(_SMARTS["acyl12"]) or heavy.HasSubstructMatch(_SMARTS["glycerophospho"]):
        return "lipid"
    if _permanent_cation(heavy):
        return "quaternary ammonium/[M]+"
    if heavy.HasSubstructMatch(_SMARTS["sp3_chain10"]):
        return "lipid"
    if (not any(a.GetIsAromatic() for a in heavy.GetAtoms()) and _sugar_rings(heavy) >= 1
            and _hydroxyls(mol) >= 3):
        return "carbohydrate"
    if heavy.HasSubstructMatch(_SMARTS["alpha_amino_acid"]):
        return "amino acid"
    return "drug/small molecule"


def describe(mol) -> dict:
    """Size, flexibility and class of an ion.

    rotatable_bonds: CalcNumRotatableBonds (default strictness) on the heavy-atom graph
    (explicit hydrogens would make every methyl and hydroxyl bond count); mass: average
    molecular mass in Da (monoisotopic also given); rg_shipped: heavy-atom geometric
    radius of gyration of the file's structure, angstrom.
    """
    heavy = Chem.RemoveHs(mol)
    return {
        "id": mol.GetProp("_Name") if mol.HasProp("_Name") else "",
        "formula": rdMolDescriptors.CalcMolFormula(mol),
        "net_charge": net_charge(mol),
        "n_atoms": mol.GetNumAtoms(),
        "heavy_atoms": int(heavy_atom_indices(mol).size),
        "rotatable_bonds": int(rdMolDescriptors.CalcNumRotatableBonds(heavy)),
        "mass": float(Descriptors.MolWt(mol)),
        "mass_monoisotopic": float(Descriptors.ExactMolWt(mol)),
        "rg_shipped": radius_of_gyration(mol, shipped_coords(mol)),
        "class": classify(mol),
        "smiles": Chem.MolToSmiles(heavy),
    }


# ---------------------------------------------------------------------------------------
# Build (cache) and table

OUTPUT_FILES = ("describe.json", "charges.json") + tuple(f"conf_{r}.npz" for r in BUILT_RULES)


def ions_of(data_dir) -> list:
    """(id, sdf path) of every ion of n2/ and he/."""
    out = []
    with open(os.path.join(data_dir, "n2", "index.csv"), newline="") as f:
        for row in csv.DictReader(f):
            out.append((row["id"], os.path.join(data_dir, "n2", row["id"] + ".sdf")))
    with open(os.path.join(data_dir, "he", "index.csv"), newline="") as f:
        for row in csv.DictReader(f):
            ion_id = os.path.splitext(row["file"])[0]
            out.append((ion_id, os.path.join(data_dir, "he", row["file"])))
    return out


def is_fresh(ion_dir, sdf_path) -> bool:
    """All outputs exist and are newer than the SDF."""
    try:
        t_sdf = os.path.getmtime(sdf_path)
        return all(os.path.getmtime(os.path.join(ion_dir, f)) > t_sdf for f in OUTPUT_FILES)
    except OSError:
        return False


def _write_json(path, obj):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(obj, f, indent=1)
    os.replace(tmp, path)


def _write_npz(path, coords, weights, energies, rg, fallback):
    tmp = path + ".tmp.npz"
    np.savez(tmp, coords=np.asarray(coords, dtype=float), weights=np.asarray(weights, dtype=float),
             energies=np.asarray(energies, dtype=float), rg=np.asarray(rg, dtype=float),
             fallback=np.array(bool(fallback)))
    os.replace(tmp, path)


def build_ion(ion_id, sdf_path, out_dir, n_confs: int = N_CONFORMERS) -> dict:
    """Writes the outputs of one ion; returns {"id", "seconds", "failures": [reason...]}.

    A failing step is recorded and replaced by its fallback: the shipped structure for
    every conformer rule, null for a charge scheme.
    """
    RDLogger.DisableLog("rdApp.*")
    t0 = time.time()
    ion_dir = os.path.join(out_dir, ion_id)
    os.makedirs(ion_dir, exist_ok=True)
    failures = []
    mol = load_ion(sdf_path)      # an unreadable file is a failure of the whole ion (caller)
    desc = describe(mol)
    desc["id"] = ion_id
    charges = {}
    for scheme in CHARGE_SCHEMES:
        try:
            charges[scheme] = [round(float(q), 6) for q in atom_charges(mol, scheme)]
        except Exception as exc:  # noqa: BLE001 - recorded, the run goes on
            charges[scheme] = None
            failures.append(f"charges {scheme}: {exc}")
    try:
        ens = mmff_ensemble(mol, n_confs=n_confs)
        desc["conformers_embedded"] = int(len(ens.energies))
        desc["conformers_not_converged"] = ens.n_not_converged
        for rule in BUILT_RULES:
            idx, w = select(mol, ens, rule)
            _write_npz(os.path.join(ion_dir, f"conf_{rule}.npz"), ens.coords[idx], w,
                       ens.energies[idx], [radius_of_gyration(mol, ens.coords[i]) for i in idx],
                       False)
        desc["conformers_in_window"] = int(np.sum(ens.energies - ens.energies.min() <= ENERGY_WINDOW))
        if charges["mmff"] is None:
            failures.append("conformers: built, but their MMFF94 energies use the atom typing "
                            "whose charges failed above; the energy ranking is suspect")
    except Exception as exc:  # noqa: BLE001
        failures.append(f"conformers: {type(exc).__name__}: {exc}; shipped structure used")
        x = shipped_coords(mol)
        for rule in BUILT_RULES:
            _write_npz(os.path.join(ion_dir, f"conf_{rule}.npz"), x[None], [1.0], [np.nan],
                       [radius_of_gyration(mol, x)], True)
    desc["parameters"] = {"n_conformers": n_confs, "seed": EMBED_SEED, "max_iters": MMFF_MAX_ITERS,
                          "window_kcal": ENERGY_WINDOW, "rmsd_duplicate": RMSD_DUPLICATE,
                          "max_boltzmann": MAX_BOLTZMANN, "temperature": TEMPERATURE}
    _write_json(os.path.join(ion_dir, "charges.json"), charges)
    failure_path = os.path.join(ion_dir, "failure.json")
    if failures:
        _write_json(failure_path, {"id": ion_id, "sdf": sdf_path, "failures": failures})
    elif os.path.exists(failure_path):
        os.remove(failure_path)
    _write_json(os.path.join(ion_dir, "describe.json"), desc)   # last: marks completion
    return {"id": ion_id, "seconds": time.time() - t0, "failures": failures}


def _build_task(args):
    ion_id, sdf_path, out_dir, n_confs = args
    try:
        return build_ion(ion_id, sdf_path, out_dir, n_confs)
    except Exception as exc:  # noqa: BLE001 - the whole ion failed (e.g. unreadable SDF)
        ion_dir = os.path.join(out_dir, ion_id)
        os.makedirs(ion_dir, exist_ok=True)
        reason = f"{type(exc).__name__}: {exc}"
        _write_json(os.path.join(ion_dir, "failure.json"),
                    {"id": ion_id, "sdf": sdf_path, "failures": [reason],
                     "traceback": traceback.format_exc()})
        return {"id": ion_id, "seconds": 0.0, "failures": [reason]}


def _atom_count(sdf_path) -> int:
    try:
        with open(sdf_path) as f:
            for i, line in enumerate(f):
                if i == 3:
                    return int(line[:3])
    except (OSError, ValueError):
        pass
    return 0


def cmd_build(args) -> int:
    jobs = max(1, min(int(args.jobs), MAX_JOBS))
    if jobs != args.jobs:
        print(f"--jobs {args.jobs} capped to {jobs}", file=sys.stderr)
    all_ions = ions_of(args.data)
    ions = all_ions
    if args.only:
        wanted = set(args.only.split(","))
        ions = [i for i in all_ions if i[0] in wanted]
    os.makedirs(args.out, exist_ok=True)
    todo = [(i, p) for i, p in ions if args.force or not is_fresh(os.path.join(args.out, i), p)]
    # largest first, so that the slow ions do not finish last on one core
    todo.sort(key=lambda t: -_atom_count(t[1]))
    total, n_cached = len(ions), len(ions) - len(todo)
    print(f"{total} ions, {n_cached} cached, {len(todo)} to build with {jobs} processes", flush=True)
    t0 = time.time()
    results, done = [], n_cached
    tasks = [(i, p, args.out, args.conformers) for i, p in todo]
    if tasks:
        with multiprocessing.get_context("fork").Pool(jobs, maxtasksperchild=20) as pool:
            for res in pool.imap_unordered(_build_task, tasks, chunksize=1):
                done += 1
                results.append(res)
                flag = "  FAILED: " + "; ".join(res["failures"]) if res["failures"] else ""
                print(f"[{done}/{total}] {res['id']} {res['seconds']:.1f} s"
                      f" ({time.time() - t0:.0f} s elapsed){flag}", flush=True)
    # failures of every ion of the data set, cached (and, with --only, unselected) ones included
    failures = {}
    for ion_id, _ in all_ions:
        path = os.path.join(args.out, ion_id, "failure.json")
        if os.path.exists(path):
            with open(path) as f:
                failures[ion_id] = json.load(f)["failures"]
    _write_json(os.path.join(args.out, "failures.json"), failures)
    wall = time.time() - t0
    cpu = sum(r["seconds"] for r in results)
    print(f"built {len(results)} ions in {wall:.0f} s wall ({cpu:.0f} s summed over workers);"
          f" {n_cached} from cache")
    if results:
        slow = sorted(results, key=lambda r: -r["seconds"])[:5]
        print("slowest: " + ", ".join(f"{r['id']} {r['seconds']:.0f} s" for r in slow))
    print(f"{len(failures)} ions with failures" + (":" if failures else ""))
    for ion_id, reasons in sorted(failures.items()):
        print(f"  {ion_id}: " + "; ".join(reasons))
    return 0


def _rule_rg(ion_dir, rule) -> float:
    """Weighted mean heavy-atom Rg of a cached rule."""
    with np.load(os.path.join(ion_dir, f"conf_{rule}.npz")) as z:
        return float(np.sum(z["weights"] * z["rg"]))


def cmd_table(args) -> int:
    ions = ions_of(args.data)
    w = csv.writer(sys.stdout, lineterminator="\n")
    w.writerow(["id", "class", "rotatable_bonds", "heavy_atoms", "mass", "rg_shipped", "rg_lowest",
                "rg_compact", "rg_boltzmann", "n_boltzmann", "fallback"])
    missing = []
    for ion_id, _ in ions:
        ion_dir = os.path.join(args.out, ion_id)
        try:
            with open(os.path.join(ion_dir, "describe.json")) as f:
                d = json.load(f)
            rg = [_rule_rg(ion_dir, r) for r in BUILT_RULES]
            with np.load(os.path.join(ion_dir, "conf_boltzmann.npz")) as z:
                n_b, fb = len(z["weights"]), bool(z["fallback"])
        except OSError:
            missing.append(ion_id)
            continue
        w.writerow([ion_id, d["class"], d["rotatable_bonds"], d["heavy_atoms"], f"{d['mass']:.3f}",
                    f"{d['rg_shipped']:.3f}"] + [f"{x:.3f}" for x in rg] + [n_b, int(fb)])
    if missing:
        more = " ..." if len(missing) > 10 else ""
        print(f"{len(missing)} ions not built yet: {' '.join(missing[:10])}{more}", file=sys.stderr)
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    default_data = os.environ.get("QUINTAREL_CCS_DATA", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data", "ccs"))
    default_out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cache", "structures")
    b = sub.add_parser("build", help="charges, conformers and descriptions of every ion (cached)")
    b.add_argument("--data", default=default_data)
    b.add_argument("--out", default=default_out)
    b.add_argument("--jobs", type=int, default=MAX_JOBS, help=f"processes (at most {MAX_JOBS})")
    b.add_argument("--conformers", type=int, default=N_CONFORMERS)
    b.add_argument("--force", action="store_true", help="rebuild cached ions too")
    b.add_argument("--only", default="", help="comma-separated ion ids")
    t = sub.add_parser("table", help="CSV summary of the cache on stdout")
    t.add_argument("--data", default=default_data)
    t.add_argument("--out", default=default_out)
    args = ap.parse_args(argv)
    return cmd_build(args) if args.cmd == "build" else cmd_table(args)


if __name__ == "__main__":
    sys.exit(main())
