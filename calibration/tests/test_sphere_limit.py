"""Checks of the exact specular-sphere limit (calibration/sphere_limit.py).

Run: /usr/bin/python3 -m pytest -q calibration/tests/test_sphere_limit.py
"""
import math
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # one core: colleagues share the machine
os.environ.setdefault("OMP_NUM_THREADS", "1")
import numpy as np
import pytest
from scipy import integrate

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import sphere_limit as sl  # noqa: E402


def test_no_field_gives_the_geometric_cross_section():
    # Specular hard sphere: chi = pi - 2 arcsin(b/R), Q = Omega = pi R^2 exactly.
    for beta in (0.0, 0.3, 0.9, 0.999, 1.0, 1.5):
        want = math.pi - 2 * math.asin(beta) if beta < 1 else 0.0
        assert sl.deflection(beta, 0.0) == pytest.approx(want, abs=1e-10)
    assert sl.q_reduced(0.0) == pytest.approx(1.0, abs=1e-9)
    assert sl.sphere_cross_section(3.0, "N2", polarizability_A3=0.0) == pytest.approx(9 * math.pi, rel=1e-12)
    # Through the full energy average (not the A = 0 shortcut): a negligible field.
    assert sl.omega_reduced(1e-12) == pytest.approx(1.0, abs=1e-8)


def test_weak_field_approaches_the_geometric_cross_section_linearly():
    # Large sphere or small polarizability: Omega -> pi R^2 from above, the excess linear in alpha.
    x1 = sl.sphere_cross_section(40.0, "N2") / (math.pi * 1600) - 1
    x2 = sl.sphere_cross_section(40.0, "N2", polarizability_A3=2 * 1.7403) / (math.pi * 1600) - 1
    assert 0 < x1 < 1e-3
    assert x2 / x1 == pytest.approx(2.0, rel=0.02)
    # The same polarization energy at contact gives the same Omega / (pi R^2): only A = kappa/R^4 enters.
    k = sl.kappa_A4(1.7403, 298.15)
    alpha_he = 1.7403 * (5.0 / 3.0) ** 4
    assert sl.sphere_cross_section(5.0, "N2", polarizability_A3=alpha_he) / 25 == pytest.approx(
        sl.sphere_cross_section(3.0, "N2") / 9, rel=1e-8)
    # kappa is the program's Kappa (physics note: 4.87600e-38 m^4 in N2, 5.74471e-39 in He).
    assert k * 1e-40 == pytest.approx(4.87600e-38, rel=2e-5)
    assert sl.kappa_A4(0.2050, 298.15) * 1e-40 == pytest.approx(5.74471e-39, rel=2e-5)


def _chi_by_trajectory(beta, c):
    """Deflection by integrating Newton's equations (unit mass and speed, lengths in R):
    V = -(c/2) / r^4 so that V/E = -c / r^4, specular reflection at r = 1."""
    x0 = 400.0

    def rhs(t, s):
        x, y, vx, vy = s
        r2 = x * x + y * y
        f = -2 * c / r2**3          # force -dV/dr / r = -2 c / r^6 times the position
        return [vx, vy, f * x, f * y]

    def hit(t, s):
        return s[0] ** 2 + s[1] ** 2 - 1.0
    hit.terminal = True
    hit.direction = -1

    def out(t, s):
        return s[0] ** 2 + s[1] ** 2 - x0 * x0 * 1.0001
    out.terminal = True
    out.direction = 1

    # Start at x = -x0 with the far-field speed corrected for V there (energy conserved).
    v = math.sqrt(1 + c / (x0 * x0 + beta * beta) ** 2)
    s = [-x0, beta, v, 0.0]
    for _ in range(4):
        sol = integrate.solve_ivp(rhs, (0, 1e5), s, method="DOP853", rtol=1e-12, atol=1e-12,
                                  events=(hit, out))
        if sol.t_events[1].size:
            break
        x, y, vx, vy = sol.y_events[0][0]
        vr = vx * x + vy * y          # r = 1: reverse the radial component
        s = [x, y, vx - 2 * vr * x, vy - 2 * vr * y]
    x, y, vx, vy = sol.y[:, -1]
    # Far field: the outgoing asymptote differs from the velocity direction by O(c / r^3).
    return math.atan2(vy, vx)


@pytest.mark.parametrize("beta,c", [(0.5, 0.5), (1.2, 0.5), (1.3, 0.5), (2.0, 0.5),
                                    (0.8, 3.0), (1.3, 3.0), (1.9, 3.0)])
def test_deflection_matches_a_trajectory_integration(beta, c):
    chi = sl.deflection(beta, c)
    phi = _chi_by_trajectory(beta, c)
    assert math.cos(chi) == pytest.approx(math.cos(phi), abs=2e-6)
    assert math.sin(chi) == pytest.approx(math.sin(phi), abs=2e-6)


def _q_brute_force(c, n_beta=40000, n_t=1500):
    """Q/(pi R^2) by plain fixed-grid quadrature: turning point by bisection, orbit integral in
    w = w_m (1 - t^2) with Gauss-Legendre nodes, b integral by the midpoint rule."""
    bmax = 12.0 * max(1.0, c) ** 0.25
    beta = (np.arange(n_beta) + 0.5) * (bmax / n_beta)
    F = lambda w: 1 - (beta[:, None] * w) ** 2 + c * w**4  # noqa: E731
    # outermost root of F in (0, 1]: scan, then bisect
    grid = np.linspace(1e-6, 1.0, 4001)
    neg = F(grid[None, :]) <= 0
    has = neg.any(axis=1)
    first = np.argmax(neg, axis=1)
    lo = np.where(has, grid[np.maximum(first - 1, 0)], 1.0)
    hi = np.where(has, grid[first], 1.0)
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        fm = 1 - (beta * mid) ** 2 + c * mid**4
        lo, hi = np.where(fm > 0, mid, lo), np.where(fm > 0, hi, mid)
    wm = np.where(has, 0.5 * (lo + hi), 1.0)
    t, wt = np.polynomial.legendre.leggauss(n_t)
    t, wt = 0.5 * (t + 1), 0.5 * wt
    w = wm[:, None] * (1 - t[None, :] ** 2)
    Fw = np.maximum(1 - (beta[:, None] * w) ** 2 + c * w**4, 1e-300)
    integral = (2 * wm[:, None] * t[None, :] / np.sqrt(Fw)) @ wt
    chi = math.pi - 2 * beta * integral
    return np.sum((1 - np.cos(chi)) * 2 * beta) * (bmax / n_beta)


@pytest.mark.parametrize("c", [0.5, 3.0])
def test_momentum_transfer_cross_section_matches_brute_force(c):
    assert sl.q_reduced(c) == pytest.approx(_q_brute_force(c), rel=2e-4)


def test_thermal_average_matches_gauss_laguerre():
    # Omega/(pi R^2) = 1/2 \int eps^2 e^-eps Q deps: Gauss-Laguerre with weight eps^2 e^-eps.
    A = 0.709  # He, R = 3 A
    from scipy.special import roots_genlaguerre
    x, w = roots_genlaguerre(40, 2.0)
    brute = 0.5 * sum(wi * sl.q_reduced(A / xi) for xi, wi in zip(x, w))
    assert sl.omega_reduced(A) == pytest.approx(brute, rel=5e-4)
