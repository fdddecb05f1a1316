r"""Exact momentum-transfer cross section of a polarizing hard sphere with specular contacts.

The limit that the trajectory program must reproduce for a one-atom ion with `-a 0`: a hard
sphere of contact radius R with a point charge z e at its centre, in the ion-induced-dipole
potential of a gas of polarizability volume alpha' (SI polarizability alpha = 4 pi eps0 alpha'),

    V(r) = -alpha z^2 e^2 / (2 (4 pi eps0)^2 r^4) = -alpha' z^2 e^2 / (8 pi eps0 r^4),

so that V(r) / kT = -kappa z^2 / r^4 with kappa = alpha' e^2 / (8 pi eps0 k T), the program's
`Kappa` (and V / m = -(Force_const / 4) z^2 / r^4 with Force_const = alpha' e^2 / (2 pi eps0 m)).
Contacts are elastic and specular. Classical two-body scattering in the relative coordinate,
relative kinetic energy E = mu g^2 / 2:

    chi(b, E) = pi - 2 b \int_{r_m}^\infty dr / (r^2 sqrt(1 - b^2/r^2 - V(r)/E)),

with r_m the outermost turning point of the potential, or r_m = R when the particle reaches the
sphere first (it is then reflected specularly: the radial velocity reverses, so the same
formula holds with the lower limit R);

    Q(E) = 2 pi \int_0^\infty (1 - cos chi) b db,
    Omega(T) = 1 / (2 (kT)^3) \int_0^\infty E^2 exp(-E/kT) Q(E) dE.

chi depends on b and E only, not on the masses, so Omega depends on T only: the program's CCS of
a sphere does not depend on the ion or gas mass (physics note), and E is the relative energy.

Reduced variables: lengths in R (beta = b/R, w = R/r), eps = E/kT, A = kappa z^2 / R^4 (the
polarization energy at contact over kT), c = A/eps. Then 1 - b^2/r^2 - V/E = F(w) =
1 - beta^2 w^2 + c w^4 and chi = pi - 2 beta \int_0^{w_m} dw / sqrt(F(w)).

* Turning point outside the sphere (F has a root u_- = w_m^2 < 1 in u = w^2): F = (1 - u/u_-)
  (1 - c u_- u), and w = w_m sin(phi) makes the integral beta w_m K(m), m = c u_-^2, the
  complete elliptic integral of the first kind (no endpoint singularity left). The orbiting
  singularity is m -> 1, handled by scipy.special.ellipkm1 on 1 - m = 2 s / (beta^2 + s),
  s = sqrt(beta^4 - 4c), which has no cancellation.
* Contact (no such root): w = 1 - t^2 removes the near-grazing endpoint singularity and
  scipy.integrate.quad integrates in t, with the near-orbiting peak at w^2 = beta^2 / (2c)
  given as a break point.
* Which case: for c > 1 (orbiting radius R c^(1/4) outside the sphere) the particle reaches the
  sphere iff beta < (4c)^(1/4) (Langevin capture); for c <= 1 iff beta^2 < 1 + c (grazing).

Usage: python3 calibration/sphere_limit.py --gas N2 --radius 3   (prints Omega in A^2)
       python3 calibration/sphere_limit.py --measure runs.json    (program runs of the study)
       python3 calibration/sphere_limit.py --plot docs/img/sphere_step_bias.png --results runs.json
"""
from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from scipy import integrate, special

# SI constants (exact 2019 values; CODATA 2018 eps0), the same as the program's.
E_CHARGE = 1.602176634e-19
K_B = 1.380649e-23
EPS0 = 8.8541878128e-12

# Polarizability volumes of the program's gas presets, A^3 (docs/cli.md).
POLARIZABILITY_A3 = {"N2": 1.7403, "He": 0.2050, "Ar": 1.6411, "CO2": 2.911}


def kappa_A4(polarizability_A3: float, temperature: float) -> float:
    """kappa = alpha' e^2 / (8 pi eps0 k T) in A^4: V(r)/kT = -kappa z^2 / r^4 (r in A)."""
    kappa_m4 = polarizability_A3 * 1e-30 * E_CHARGE**2 / (8 * math.pi * EPS0 * K_B * temperature)
    return kappa_m4 * 1e40


# --- deflection --------------------------------------------------------------------------

_K_SERIES = [1.0]
for _n in range(1, 30):
    _K_SERIES.append(_K_SERIES[-1] * ((2 * _n - 1) / (2 * _n)) ** 2)


def _log_2K_over_pi(m: float) -> float:
    """log(2 K(m) / pi), accurate also for small m (K(m) = pi/2 sum ((2n)!/(4^n n!^2))^2 m^n)."""
    if m < 0.05:
        s, p = 0.0, 1.0
        for coef in _K_SERIES[1:]:
            p *= m
            term = coef * p
            s += term
            if term < 1e-18:
                break
        return math.log1p(s)
    return math.log(2.0 * special.ellipkm1(1.0 - m) / math.pi) if m > 0.5 else \
        math.log(2.0 * special.ellipk(m) / math.pi)


def deflection(beta: float, c: float) -> float:
    """chi for impact parameter beta = b/R and c = A/eps (polarization energy at contact over E)."""
    if c < 0:
        raise ValueError("c must be >= 0")
    hits = beta < (4 * c) ** 0.25 if c > 1 else beta * beta < 1 + c
    if not hits:
        b2 = beta * beta
        if c == 0.0:
            return 0.0
        x = 4 * c / (b2 * b2)               # <= 1 here
        s_over_b2 = math.sqrt(max(0.0, 1.0 - x))
        one_minus_m = 2 * s_over_b2 / (1 + s_over_b2)
        m = 1.0 - one_minus_m if one_minus_m > 0.5 else x / (1 + s_over_b2) ** 2
        # beta w_m = sqrt(2 / (1 + s/b^2)); chi = pi (1 - beta w_m 2K/pi), without cancellation.
        log_bw = -0.5 * math.log1p((s_over_b2 - 1) / 2)
        if one_minus_m == 0.0:
            return -math.inf
        if m > 0.5:
            log_k = math.log(2.0 * special.ellipkm1(one_minus_m) / math.pi)
        else:
            log_k = _log_2K_over_pi(m)
        return -math.pi * math.expm1(log_bw + log_k)
    # contact at w = 1: I = beta \int_0^1 dw / sqrt(F) = beta \int_0^1 du / (2 sqrt(u) sqrt(G(u))),
    # G(u) = c (u - u0)^2 + dmin, u0 = beta^2 / (2c), dmin = 1 - beta^4 / (4c).
    b2 = beta * beta
    opts = dict(limit=400, epsabs=1e-12, epsrel=1e-11)
    dmin = (2 * math.sqrt(c) - b2) * (2 * math.sqrt(c) + b2) / (4 * c) if c > 0 else 1.0
    if c >= 0.05 and dmin != 0.0:
        u0 = b2 / (2 * c)
        h = math.sqrt(abs(dmin) / c)
        if dmin > 0:
            # u = u0 + h sinh(s): du / sqrt(G) = ds / sqrt(c), so the (near-orbiting) peak of
            # 1/sqrt(G) at u0 is flattened; only 1/sqrt(u) at u = 0 is left (integrable).
            # s = s0 + tau^2 removes it, with u = 2 h cosh(s0 + tau^2/2) sinh(tau^2/2) exactly.
            s0, s1 = math.asinh(-u0 / h), math.asinh((1 - u0) / h)

            def integrand(tau):
                t2 = tau * tau
                return tau / math.sqrt(2 * h * math.cosh(s0 + 0.5 * t2) * math.sinh(0.5 * t2))
        else:
            # real roots u0 -+ h, both >= 1: u = u0 - h cosh(s), du / sqrt(G) = -ds / sqrt(c);
            # grazing (root u0 - h -> 1) is the regular end s = s1 near 0; u = 0 at s0, and
            # s = s0 - tau^2 gives u = 2 h sinh(s0 - tau^2/2) sinh(tau^2/2).
            s0, s1 = math.acosh(u0 / h), math.acosh(max(1.0, (u0 - 1) / h))

            def integrand(tau):
                t2 = tau * tau
                return tau / math.sqrt(2 * h * math.sinh(s0 - 0.5 * t2) * math.sinh(0.5 * t2))
        val = integrate.quad(integrand, 0.0, math.sqrt(abs(s1 - s0)), **opts)[0] / math.sqrt(c)
    else:
        # weak field: w = 1 - t^2 removes the near-grazing endpoint singularity; F(w) =
        # F(1) + (1 - w^2) (beta^2 - c (1 + w^2)) with 1 - w^2 = t^2 (2 - t^2), no cancellation.
        f1 = (1 + c) - b2

        def integrand(t):
            t2 = t * t
            w2 = (1 - t2) ** 2
            return 2 * t / math.sqrt(f1 + t2 * (2 - t2) * (b2 - c * (1 + w2)))
        val = integrate.quad(integrand, 0.0, 1.0, **opts)[0]
    return math.pi - 2 * beta * val


# --- cross sections ---------------------------------------------------------------------

def q_reduced(c: float) -> float:
    r"""Q(E) / (pi R^2) = 2 \int (1 - cos chi) beta dbeta at c = A / eps."""
    def f(beta):
        return 2 * math.sin(0.5 * deflection(beta, c)) ** 2 * 2 * beta   # (1 - cos chi) 2 beta
    if c > 1:
        bc = (4 * c) ** 0.25
    else:
        bc = math.sqrt(1 + c)
    opts = dict(limit=400, epsabs=1e-11, epsrel=1e-10)
    # Near bc, chi ~ log|beta - bc| (orbiting) and 1 - cos chi oscillates without end: with
    # beta = bc -+ exp(-y) the oscillations become periodic in y under a decaying weight.
    # Stopping at |beta - bc| = 1e-12 bc leaves out less than 1e-11 of Q.
    y0, y1 = -math.log(bc), -math.log(1e-12 * bc)
    inner = integrate.quad(lambda y: f(bc - math.exp(-y)) * math.exp(-y), y0, y1, **opts)[0]
    outer1 = integrate.quad(lambda y: f(bc + math.exp(-y)) * math.exp(-y), y0, y1, **opts)[0]
    outer2 = integrate.quad(f, 2 * bc, 6 * bc, **opts)[0]
    # Far tail: chi -> -(3 pi / 4) c / beta^4, (1 - cos chi) 2 beta -> (3 pi c / 4)^2 beta^-7.
    tail = integrate.quad(f, 6 * bc, 30 * bc, **opts)[0] + (3 * math.pi * c / 4) ** 2 / (6 * (30 * bc) ** 6)
    return inner + outer1 + outer2 + tail


def omega_reduced(A: float) -> float:
    r"""Omega / (pi R^2) = 1/2 \int eps^2 e^-eps Q(eps)/(pi R^2) deps, A = kappa z^2 / R^4."""
    if A == 0.0:
        return 1.0
    # Q -> 1 as eps -> infinity; integrate (Q - 1) and add 1 exactly.

    def g(eps):
        return 0.5 * eps * eps * math.exp(-eps) * (q_reduced(A / eps) - 1.0)
    opts = dict(limit=200, epsabs=1e-10, epsrel=1e-9)
    parts = [(0.0, A), (A, A + 5.0), (A + 5.0, A + 40.0)]
    return 1.0 + sum(integrate.quad(g, lo, hi, **opts)[0] for lo, hi in parts)


def sphere_cross_section(radius_A: float, gas: str = "N2", temperature: float = 298.15,
                         charge: float = 1.0, polarizability_A3: float | None = None) -> float:
    """Exact Omega in A^2 of a specular hard sphere of contact radius radius_A with a point
    charge at its centre, in the ion-induced-dipole field of the gas (preset polarizability
    unless polarizability_A3 is given)."""
    alpha = POLARIZABILITY_A3[gas] if polarizability_A3 is None else polarizability_A3
    A = kappa_A4(alpha, temperature) * charge * charge / radius_A**4
    return math.pi * radius_A**2 * omega_reduced(A)


# --- program runs and figure ------------------------------------------------------------

STUDY_STEPS = (160, 400, 800, 1600, 3200)
SMALL_ION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shared", "data", "ccs", "n2", "T0010.xyz")


def study_runs():
    """The program runs of the study (docs/convergence.md): dicts of run_program arguments."""
    runs = []
    n_main = {"He": 600000, "N2": 800000}
    for gas in ("He", "N2"):
        for d in STUDY_STEPS:   # specular sphere R = 3 A, field on: the main table
            runs.append(dict(gas=gas, radius=3.0, a=0.0, d=d, e=1e-3, rotations=100, trajectories=n_main[gas]))
        runs.append(dict(gas=gas, radius=3.0, a=0.0, d=1600, e=2e-4, rotations=100, trajectories=400000))
        for r in (2.0, 5.0):
            for d in (160, 800, 1600, 3200) + ((400,) if gas == "He" and r == 2 else ()) \
                    + ((6400,) if gas == "N2" and r == 2 else ()):
                runs.append(dict(gas=gas, radius=r, a=0.0, d=d, e=1e-3, rotations=40, trajectories=250000))
        for d in (160, 800, 1600, 3200):   # diffuse, field on: change with the step
            runs.append(dict(gas=gas, radius=3.0, a=1.0, d=d, e=1e-3, rotations=40, trajectories=250000))
        for d in (160, 1600):              # diffuse, field off: Epstein
            runs.append(dict(gas=gas, radius=3.0, a=1.0, d=d, e=1e-3, rotations=40, trajectories=250000,
                             extra=("--no-polarization",)))
        for d in (160, 800, 1600, 3200):   # cost on a real small ion
            runs.append(dict(gas=gas, radius=None, a=0.5, d=d, e=1e-3, rotations=20, trajectories=2500,
                             ion=SMALL_ION))
    return runs


def run_program(exe, workdir, gas, radius, a, d, e, rotations, trajectories, extra=(), ion=None):
    """One program run (one thread, seed 1); returns the CCS, its error and the CPU seconds."""
    if ion is None:
        ion = os.path.join(workdir, f"sphere_r{radius:g}.table")
        if not os.path.exists(ion):
            with open(ion, "w") as f:
                f.write(f"0 0 0 {radius!r} 1\n")
        extra = ("--probe-radius", "0", *extra)
    cmd = [exe, ion, "-g", gas, "-a", repr(a), "--deltatenhance", repr(d), "--launch-energy", repr(e),
           "-r", str(rotations), "-n", str(trajectories), "-s", "1", "-j", "1", "-q", "--json", *extra]
    # CPU time of this run alone (wall time depends on the machine's load)
    with tempfile.NamedTemporaryFile("r", dir=workdir, suffix=".time") as tf:
        out = subprocess.run(["/usr/bin/time", "-f", "%U", "-o", tf.name, *cmd],
                             capture_output=True, text=True, check=True).stdout
        cpu = float(tf.read().split()[-1])
    res = json.loads(out)["runs"][0]["results"]
    return dict(gas=gas, radius=radius, ion=ion if radius is None else None, a=a, deltatenhance=d,
                launch_energy=e, rotations=rotations, trajectories=trajectories,
                extra=[x for x in extra if x == "--no-polarization"], ccs=res["ccs_A2"],
                se=res["ccs_std_error_A2"], cpu_seconds=cpu,
                command=" ".join(cmd))


def measure(path, exe, jobs):
    """Runs the study with `jobs` one-thread program runs at a time; writes the results (JSON)."""
    workdir = "/tmp/sphere_limit"
    os.makedirs(workdir, exist_ok=True)
    for r in (2.0, 3.0, 5.0):
        with open(os.path.join(workdir, f"sphere_r{r:g}.table"), "w") as f:
            f.write(f"0 0 0 {r!r} 1\n")
    with ThreadPoolExecutor(jobs) as pool:
        futs = [pool.submit(run_program, exe, workdir, **r) for r in study_runs()]
        results = [f.result() for f in futs]
    with open(path, "w") as f:
        json.dump(results, f, indent=1)


def plot(png, results_path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    with open(results_path) as f:
        results = json.load(f)
    fig, ax = plt.subplots(figsize=(6.4, 4.2))
    styles = {("He", 2.0): ("C0", "s", ":"), ("He", 3.0): ("C0", "o", "-"), ("He", 5.0): ("C0", "^", "--"),
              ("N2", 2.0): ("C3", "s", ":"), ("N2", 3.0): ("C3", "o", "-"), ("N2", 5.0): ("C3", "^", "--")}
    exact = {}
    for (gas, r), (col, mk, ls) in styles.items():
        rows = sorted((x for x in results if x["gas"] == gas and x["radius"] == r and x["a"] == 0
                       and x["launch_energy"] == 1e-3 and not x.get("extra")),
                      key=lambda x: x["deltatenhance"])
        if not rows:
            continue
        ex = exact.setdefault((gas, r), sphere_cross_section(r, gas))
        d = np.array([x["deltatenhance"] for x in rows])
        bias = np.array([100 * (x["ccs"] / ex - 1) for x in rows])
        err = np.array([100 * x["se"] / ex for x in rows])
        shift = {2.0: 0.96, 3.0: 1.0, 5.0: 1.04}[r]
        ax.errorbar(d * shift, bias, yerr=err, color=col, marker=mk, ls=ls, capsize=3,
                    label=f"{gas}, R = {r:g} Å (exact {ex:.2f} Å²)")
    for gas, col in (("He", "C0"), ("N2", "C3")):
        for x in results:
            if x["gas"] == gas and x["radius"] == 3.0 and x["a"] == 0 and x["launch_energy"] == 2e-4:
                ex = exact.setdefault((gas, 3.0), sphere_cross_section(3.0, gas))
                ax.errorbar(x["deltatenhance"] * 1.08, 100 * (x["ccs"] / ex - 1), yerr=100 * x["se"] / ex,
                            color=col, marker="o", mfc="white", ls="none", capsize=3,
                            label=f"{gas}, R = 3 Å, launch energy 2e-4 kT")
    ax.axhspan(-0.2, 0.2, color="0.9", zorder=0)
    ax.axhline(0, color="k", lw=0.8)
    ax.set_xscale("log")
    steps = sorted({x["deltatenhance"] for x in results})
    ax.set_xticks(steps)
    ax.set_xticklabels([f"{s:g}" for s in steps])
    ax.minorticks_off()
    ax.set_xlabel("deltatenhance")
    ax.set_ylabel("CCS bias against the exact limit (%)")
    ax.set_title("Specular sphere, charge +1 at its centre, field on, 298.15 K", fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(png, dpi=120)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--gas", default="N2", choices=sorted(POLARIZABILITY_A3))
    p.add_argument("--radius", type=float, default=3.0, help="contact radius, A")
    p.add_argument("--temperature", type=float, default=298.15, help="K")
    p.add_argument("--charge", type=float, default=1.0)
    p.add_argument("--polarizability", type=float, help="A^3 (replaces the preset's)")
    p.add_argument("--measure", metavar="JSON", help="run the program over the study's grid, write results")
    p.add_argument("--exe", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "..", "build", "cli", "quintarel"))
    p.add_argument("-j", "--jobs", type=int, default=5, help="parallel one-thread program runs")
    p.add_argument("--plot", metavar="PNG", help="bias figure from --results")
    p.add_argument("--results", metavar="JSON", help="results written by --measure")
    args = p.parse_args(argv)
    if args.measure:
        measure(args.measure, args.exe, args.jobs)
    if args.plot:
        plot(args.plot, args.results or args.measure)
    if not (args.measure or args.plot):
        print(f"{sphere_cross_section(args.radius, args.gas, args.temperature, args.charge, args.polarizability):.6f}")


if __name__ == "__main__":
    main()
