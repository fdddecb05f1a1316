"""Measured cross sections of the calibration data set and the atoms of their structures.

The data live in a folder laid out as shared/data/ccs (see its README): n2/index.csv (N2
drift-tube values of singly charged small ions, C3SDB collection of May 2014, Stow 2017,
Nichols 2018, Zhou 2016, Belova 2021 and others), he/index.csv (He and N2 values of Bush,
Campuzano and Robinson, Anal. Chem. 84 (2012) 7124) and proteins/proteins.csv (Bush et al.,
Anal. Chem. 82 (2010) 9557). Each record here says which source(s) measured it, so that the
fit can be cross-validated by leaving one source out.
"""
from __future__ import annotations

import csv
import dataclasses
import os

import numpy as np

# Bondi (1964) van der Waals radii, angstrom; the program's element table holds the same values.
BONDI = {"H": 1.20, "C": 1.70, "N": 1.55, "O": 1.52, "F": 1.47, "P": 1.80, "S": 1.80,
         "Cl": 1.75, "Br": 1.85, "I": 1.98}
FITTED_ELEMENTS = ("H", "C", "N", "O", "S", "P", "F", "Cl", "Br", "I")

SOURCE_NAMES = {
    "may_0114": "May et al. 2014",
    "stow0817": "Stow et al. 2017",
    "nich1118": "Nichols et al. 2018",
    "zhou1016": "Zhou et al. 2016",
    "belo0321": "Belova et al. 2021",
    "bush2012": "Bush et al. 2012",
    "bush2010": "Bush et al. 2010",
}


@dataclasses.dataclass
class Ion:
    id: str
    name: str
    gas: str
    ccs: float                 # measured, angstrom^2
    sources: tuple[str, ...]   # source tags
    elements: list[str]
    coords: np.ndarray         # N x 3, angstrom
    charge: int                # total charge z
    sdf: str | None = None     # structure with formal charges (small ions)
    charged_atom: int | None = None
    kind: str = "small"        # small | protein

    @property
    def n_atoms(self) -> int:
        return len(self.elements)

    @property
    def key(self) -> str:
        return f"{self.id}/z{self.charge}"


def read_xyz(path: str) -> tuple[list[str], np.ndarray]:
    with open(path) as f:
        lines = f.read().splitlines()
    count = int(lines[0].split()[0])
    rows = [line.split() for line in lines[2:2 + count]]
    return [r[0] for r in rows], np.array([[float(v) for v in r[1:4]] for r in rows])


def read_pqr_atoms(path: str) -> tuple[list[str], np.ndarray]:
    """Elements (first letter of the atom name: pdb2pqr names carry no two-letter metals)."""
    elements, coords = [], []
    with open(path) as f:
        for line in f:
            if not line.startswith(("ATOM", "HETATM")):
                continue
            fields = line.split()
            name = fields[2]
            elements.append(name.lstrip("0123456789")[0].upper())
            coords.append([float(v) for v in fields[-5:-2]])
    return elements, np.array(coords)


def small_ions_n2(root: str) -> list[Ion]:
    ions = []
    with open(os.path.join(root, "n2", "index.csv")) as f:
        for row in csv.DictReader(f):
            elements, coords = read_xyz(os.path.join(root, "n2", row["file"]))
            ions.append(Ion(row["id"], row["name"], "N2", float(row["ccs_A2"]),
                            tuple(row["source_tag"].split(";")), elements, coords, 1,
                            os.path.join(root, "n2", row["id"] + ".sdf"),
                            _charged_atom(os.path.join(root, "n2", row["id"] + ".sdf"))))
    return ions


def he_set(root: str, gas: str) -> list[Ion]:
    """The polyalanines and drugs measured in both gases (Bush 2012)."""
    ions = []
    column = "ccs_He_A2" if gas == "He" else "ccs_N2_A2"
    with open(os.path.join(root, "he", "index.csv")) as f:
        for i, row in enumerate(csv.DictReader(f)):
            if not row[column]:
                continue
            stem = row["file"].rsplit(".", 1)[0]
            elements, coords = read_xyz(os.path.join(root, "he", stem + ".xyz"))
            charged = _charged_atom(os.path.join(root, "he", row["file"]))
            ions.append(Ion(stem, row["name"], gas, float(row[column]), ("bush2012",), elements, coords, 1,
                            os.path.join(root, "he", row["file"]), charged))
    return ions


def proteins(root: str, gas: str) -> list[Ion]:
    """Native protein charge states (Bush 2010) on the hydrogen-complete pdb2pqr structures."""
    ions = []
    column = "ccs_He_A2" if gas == "He" else "ccs_N2_A2"
    folder = os.path.join(root, "proteins")
    with open(os.path.join(folder, "proteins.csv")) as f:
        for row in csv.DictReader(f):
            if not row[column]:
                continue
            pqr = row["structure"].replace("_heavy.pdb", "_amber.pqr")
            elements, coords = read_pqr_atoms(os.path.join(folder, pqr))
            ions.append(Ion(row["pdb_id"], f"{row['protein']} {row['charge_state']}+", gas, float(row[column]),
                            ("bush2010",), elements, coords, int(row["charge_state"]), kind="protein"))
    return ions


def _charged_atom(sdf: str) -> int | None:
    """0-based index of the atom with a non-zero formal charge (V2000 'M  CHG' line)."""
    with open(sdf) as f:
        for line in f:
            if line.startswith("M  CHG"):
                fields = line.split()
                return int(fields[3]) - 1
    return None


def training_set(root: str, gas: str) -> list[Ion]:
    if gas == "N2":
        return small_ions_n2(root) + he_set(root, "N2")
    if gas == "He":
        return he_set(root, "He")
    raise ValueError(f"no calibration data for {gas}")


def references(root: str, gas: str) -> list[str]:
    """The measurements' references, as the data set gives them (to cite wherever they are used)."""
    refs: list[str] = []
    if gas == "N2":
        with open(os.path.join(root, "n2", "index.csv")) as f:
            for row in csv.DictReader(f):
                refs += [r.strip() for r in row["reference"].split("|")]
    with open(os.path.join(root, "he", "index.csv")) as f:
        refs += [row["source"] for row in csv.DictReader(f)]
    if gas == "He":
        refs.append("Bush, M. F. et al., Anal. Chem. 82 (2010) 9557 (native proteins, RF-confining drift cell)")
    refs.append("N2 small-ion values collected and formatted by the C3SDB project (MIT licence)" if gas == "N2"
                else "He values of the small ions as transcribed in the ORIGAMI calibrant database")
    return list(dict.fromkeys(refs))
