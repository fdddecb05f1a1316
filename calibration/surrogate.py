"""A smooth stand-in for the program's cross section as a function of the model parameters.

For each ion and each pure contact type (specular, a = 0; diffuse, a = 1) the program is run
on a grid of probe radii p and, at the middle of the grid, with one element's radius raised
by H_STEP; all runs of an ion share their seed. The cross section of a model (p, a, radius
offsets d_e per element) is then

    CCS(p, a, d) = (1 - a) S(p, d) + a D(p, d),
    X(p, d)      = X_p(p) + sqrt(X_p(p) / X_p(p_mid)) * sum_e (dX/dd_e) d_e     (X = S, D)

with X_p a cubic through the grid. The mixing in a is exact for contacts that are each
specular with probability 1 - a when a probe meets the ion at most once and close to it
otherwise; the element terms are first order in the (small) offsets, scaled like a length.
Both approximations are checked by running the fitted model itself (fit_model.py validate).
"""
from __future__ import annotations

import dataclasses

import numpy as np

from ccsdata import BONDI, Ion
from runner import Contact, Job

H_STEP = 0.15  # angstrom: large enough for a clean common-random-number difference, small for a derivative


@dataclasses.dataclass
class Design:
    gas: str
    probes: tuple[float, ...]   # grid of probe radii, angstrom
    elements: tuple[str, ...]   # elements whose radius offset is fitted
    reemission: str = "thermal"
    rotations: int = 20
    trajectories: int = 5000
    deltatenhance: float = 1600.0
    diffuse_values: tuple[float, ...] = (0.0, 1.0)  # (1.0,) runs diffuse contacts only (a fixed at 1)

    @property
    def p_mid(self) -> float:
        return self.probes[len(self.probes) // 2]

    def contact(self, probe: float, diffuse: float, seed: int) -> Contact:
        return Contact(self.gas, probe, diffuse, self.reemission, self.deltatenhance, self.rotations,
                       self.trajectories, seed)


def base_radii(ion: Ion) -> np.ndarray:
    return np.array([BONDI[e] for e in ion.elements])


def seed_of(ion: Ion) -> int:
    """One fixed seed per ion (common random numbers across every parameter setting)."""
    return 1 + sum(ord(c) * 131 ** i for i, c in enumerate(ion.id)) % 2_000_000_000


def jobs_for(ion: Ion, design: Design, charges, coords_tag: str = "shipped") -> list[Job]:
    """Grid and derivative runs of one ion, in a fixed order (see Surrogate.from_results)."""
    seed = seed_of(ion)
    r0 = base_radii(ion)
    jobs = []
    for diffuse in design.diffuse_values:
        for p in design.probes:
            jobs.append(Job(ion, r0, charges, design.contact(p, diffuse, seed), coords_tag))
        for e in design.elements:
            if e in ion.elements:
                r = r0 + H_STEP * np.array([x == e for x in ion.elements])
                jobs.append(Job(ion, r, charges, design.contact(design.p_mid, diffuse, seed), coords_tag))
    return jobs


@dataclasses.dataclass
class Surrogate:
    """Arrays over ions: cubic coefficients in p and element derivatives, per contact type."""
    design: Design
    coef: np.ndarray     # ions x 2 (S, D) x 4
    deriv: np.ndarray    # ions x 2 x elements, per angstrom
    at_mid: np.ndarray   # ions x 2
    se: np.ndarray       # ions x 2: standard error at p_mid

    @staticmethod
    def from_results(ions: list[Ion], design: Design, results_per_ion: list[list[dict]]) -> "Surrogate":
        n, ne = len(ions), len(design.elements)
        coef = np.zeros((n, 2, 4))
        deriv = np.zeros((n, 2, ne))
        at_mid = np.zeros((n, 2))
        se = np.zeros((n, 2))
        mid = design.probes.index(design.p_mid)
        for i, (ion, results) in enumerate(zip(ions, results_per_ion)):
            k = 0
            for c in (1,) if design.diffuse_values == (1.0,) else (0, 1):
                grid = np.array([results[k + j]["ccs"] for j in range(len(design.probes))])
                se[i, c] = results[k + mid]["se"]
                k += len(design.probes)
                degree = min(3, len(design.probes) - 1)
                fit = np.polyfit(np.array(design.probes) - design.p_mid, grid, degree)
                coef[i, c, 4 - len(fit):] = fit
                at_mid[i, c] = grid[mid]
                for j, e in enumerate(design.elements):
                    if e in ion.elements:
                        deriv[i, c, j] = (results[k]["ccs"] - grid[mid]) / H_STEP
                        k += 1
        if design.diffuse_values == (1.0,):  # no specular runs: the model is fully diffuse
            coef[:, 0], deriv[:, 0], at_mid[:, 0], se[:, 0] = coef[:, 1], deriv[:, 1], at_mid[:, 1], se[:, 1]
        return Surrogate(design, coef, deriv, at_mid, se)

    def subset(self, index) -> "Surrogate":
        return Surrogate(self.design, self.coef[index], self.deriv[index], self.at_mid[index], self.se[index])

    def pure(self, probe: float, offsets: np.ndarray) -> np.ndarray:
        """ions x 2: the specular and the diffuse cross section."""
        x = probe - self.design.p_mid
        grid = ((self.coef[..., 0] * x + self.coef[..., 1]) * x + self.coef[..., 2]) * x + self.coef[..., 3]
        scale = np.sqrt(np.maximum(grid, 1e-9) / self.at_mid)
        return grid + scale * (self.deriv @ offsets)

    def predict(self, probe: float, diffuse: float, offsets: np.ndarray) -> np.ndarray:
        pure = self.pure(probe, offsets)
        return (1.0 - diffuse) * pure[:, 0] + diffuse * pure[:, 1]
