// Shortcut of a one-charge ion: a probe whose straight-line impact parameter lies outside the
// capture radius of the charge's polarization potential is not integrated; its deflection
// angle comes from fits in the reduced potential strength at closest approach.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "arrays/matrix.h"
#include "numeric/numeric.h"
#include "trajectory/model.h"

namespace qt::traj {

namespace {

// X^1 .. X^6 as the fits take them (index 0 unused): X2 the product X * X, X3 .. X6 from
// powerOf, that is std::pow's bits.
using Powers = std::array<double, 7>;

Powers plainPowers(double X) {
  return {0.0, X, X * X, powerOf<3>(X), powerOf<4>(X), powerOf<5>(X), powerOf<6>(X)};
}

double polyLow(const Powers& P) {
  const double X = P[1], X2 = P[2], X3 = P[3], X4 = P[4], X5 = P[5], X6 = P[6];
  return ((X2 * 4.127875292674 +
           ((54.590550489724 * X4 + (32.469334650785 * X6 - 67.35857206583 * X5)) - 20.00235234946 * X3)) +
          X * 2.11967645504) +
         0.002816938147;
}

double polyMid(const Powers& P) {
  const double X = P[1], X2 = P[2], X3 = P[3], X4 = P[4], X5 = P[5], X6 = P[6];
  return (((15159333.8642692 * X3 + ((5743233.62100543 * X5 - 1075300.75256348 * X6) - 12778339.4798543 * X4)) -
           X2 * 10113149.0495399) +
          X * 3597158.24137803) -
         532938.338148084;
}

double polyHigh(const Powers& P) {
  const double X = P[1], X2 = P[2], X3 = P[3], X4 = P[4], X5 = P[5], X6 = P[6];
  return ((X2 * 2333182909740.23 +
           ((2388537617797.94 * X4 + (163010773056.0 * X6 - 966675664427.28 * X5)) - 3147604508160.57 * X3)) -
          X * 922389082006.546) +
         151937954003.367;
}

#if QT_EXACT_POWER
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// X^3 .. X^6 as powerOf gives them, from one double-double chain (powerOf<6>'s steps pass
// through the other three powers' hi and lo, which are the same as theirs). A power whose
// exact value is not within closeUlps(k) of a double is open: it lies between two
// neighbouring doubles (s and other), and std::pow, within 0.54 ulp, returns one of them. A
// power closeRounding refuses for its range or a power of two needs std::pow itself.
struct PowerChain {
  Powers P;
  Powers other;
  unsigned open = 0;  // bit k: X^k open
  bool need_pow = false;  // some X^k only std::pow can give
};

__attribute__((target("fma"))) PowerChain powerChain(double X) {
  PowerChain c;
  c.P[0] = c.other[0] = 0.0;
  c.P[1] = c.other[1] = X;
  c.P[2] = c.other[2] = X * X;
  double hi = X, lo = 0.0;
  for (int k = 2; k <= 6; ++k) {
    const double p = hi * X;
    const double e = __builtin_fma(hi, X, -p);
    lo = __builtin_fma(lo, X, e);
    hi = p;
    if (k < 3) continue;
    const double close = exact_power::closeRounding(hi, lo, exact_power::closeUlps(k));
    if (close != 0.0) {
      c.P[k] = c.other[k] = close;
      continue;
    }
    const double s = hi + lo;
    const double residual = (hi - s) + lo;
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    const uint64_t exponent = (bits >> 52) & 0x7ff;
    if ((bits & 0x000fffffffffffffULL) == 0 || exponent <= 53 || exponent == 0x7ff || residual == 0.0) {
      c.need_pow = true;
      continue;
    }
    c.P[k] = s;
    c.other[k] = std::nextafter(s, residual > 0.0 ? INFINITY : 0.0);
    c.open |= 1u << k;
  }
  return c;
}

// poly(X's powers) with the bits the plain powers give. With open powers, the fit is
// evaluated for every choice among their two doubles: when all choices agree, that is the
// value whichever std::pow returns, and std::pow is not called.
template <double (*Poly)(const Powers&)>
double fitAt(double X) {
  if (!(X > 0x1p-120 && X < 0x1p120 && exact_power::haveFma())) return Poly(plainPowers(X));
  PowerChain c = powerChain(X);
  if (c.need_pow) return Poly(plainPowers(X));
  const double value = Poly(c.P);
  for (unsigned choice = c.open; choice != 0; choice = (choice - 1) & c.open) {
    Powers Q = c.P;
    for (int k = 3; k <= 6; ++k) {
      if ((choice >> k) & 1u) Q[k] = c.other[k];
    }
    if (!sameBits(Poly(Q), value)) {
      for (int k = 3; k <= 6; ++k) {
        if ((c.open >> k) & 1u) c.P[k] = std::pow(X, static_cast<double>(k));
      }
      return Poly(c.P);
    }
  }
  return value;
}
#else
template <double (*Poly)(const Powers&)>
double fitAt(double X) {
  return Poly(plainPowers(X));
}
#endif

}  // namespace

double deflectionPolyLow(double X) { return polyLow(plainPowers(X)); }
double deflectionPolyMid(double X) { return polyMid(plainPowers(X)); }
double deflectionPolyHigh(double X) { return polyHigh(plainPowers(X)); }

OneChargeTest oneChargeTest(const TrajectoryShared& shared, const Vec3& x0, const Vec3& d0, double u) {
  OneChargeTest test;
  const double speed = u * shared.v_c_t;
  test.V2 = speed * speed;
  test.Cq = ((shared.Force_const * 2.0) * shared.charge_sq->data()[0]) / 4.0;
  const double r = shared.r_single_m;
  const double r4 = powerOf<4>(r);
  // Capture radius of the sphere r_single_m about the charge.
  if (((test.Cq / r4) / test.V2) >= 1.0) {
    const double q4 = std::pow(test.Cq / test.V2, 0.25);
    test.bc2 = (q4 * q4) * 2.0;
  } else {
    test.bc2 = (((test.Cq / r4) / test.V2) + 1.0) * (r * r);
  }
  const Matrix* pos = shared.charge_pos_m;
  for (int k = 0; k < 3; ++k) test.w[k] = at(pos, 0, k) - x0[k];
  const double e = ((d0[0] * test.w[0]) + (d0[1] * test.w[1])) + (d0[2] * test.w[2]);
  for (int k = 0; k < 3; ++k) test.perp[k] = test.w[k] - d0[k] * e;
  test.b2 = squaredLength(test.perp);
  test.miss = test.b2 > test.bc2;
  if (test.bc2 >= test.b2) {
    test.capture = true;
    test.miss = false;
  }
  return test;
}

namespace {

// Unit vector (-(A z + B), 1, z) of the scattering plane.
Vec3 planeDirection(double A, double B, double z) {
  const double v[3] = {-((A * z) + B), 1.0, z};
  const double len = norm3(v);
  return {v[0] / len, v[1] / len, v[2] / len};
}

// The unit direction at angle chi to d0 in the plane of d0 and the impact vector perp, forward
// or backward as the fit asks and bent towards the charge (along perp) or away from it.
Vec3 deflectedAlongImpact(const Vec3& d0, const Vec3& perp, double chi, bool backward, bool towards) {
  const double perp_len = std::sqrt(squaredLength(perp));
  const double c = std::fabs(std::cos(chi));
  const double s = std::sqrt(1.0 - c * c);
  const double along = backward ? -c : c;
  const double across = (towards ? s : -s) / perp_len;
  return {along * d0[0] + across * perp[0], along * d0[1] + across * perp[1], along * d0[2] + across * perp[2]};
}

}  // namespace

double closestApproachStrength(const TrajectoryShared& shared, const OneChargeTest& test) {
  // Closest approach in the potential -Cq / r^4; an orbiting probe (D4 < 0) takes b^2 / 2.
  const double T = (((shared.Force_const * 8.0) * shared.charge_sq->data()[0]) / 4.0) / test.V2;
  const double D4 = test.b2 * test.b2 - T;
  const double rmin2 = D4 < 0.0 ? test.b2 / 2.0 : (std::sqrt(D4) + test.b2) / 2.0;
  const double rmin = std::sqrt(rmin2);
  return (test.Cq / powerOf<4>(rmin)) / test.V2;
}

Deflection fittedDeflectionPlain(double X) {
  if (X < 0.82763) return {deflectionPolyLow(X), true};
  Deflection d{deflectionPolyMid(X), false};  // also for a NaN X
  if (X > 0.98) d = {deflectionPolyHigh(X), true};
  return d;
}

Deflection fittedDeflection(double X) {
  if (X < 0.82763) return {fitAt<polyLow>(X), true};
  if (X > 0.98) return {fitAt<polyHigh>(X), true};
  return {fitAt<polyMid>(X), false};  // also for a NaN X
}

void oneChargeResult(const TrajectoryShared& shared, const OneChargeTest& test, const Vec3& d0,
                     double speed_factor, double result_row[3]) {
  const Deflection fit = fittedDeflection(closestApproachStrength(shared, test));
  const double chi = fit.chi;
  const bool towards_charge = fit.towards_charge;
  const double chi2 = (chi / 2.0) * 2.0;
  const double cos1 = std::cos(kPi - chi2);
  const double cos2 = std::cos(chi2);
  const double chi_deg = (chi2 * 180.0) / kPi;

  // The two directions in the plane of the start line and the charge at angle chi to d0.
  const Vec3& w = test.w;
  const double Dn = (w[2] * d0[1]) - (w[1] * d0[2]);
  const double A = ((w[1] * d0[0]) - (w[0] * d0[1])) / Dn;
  const double B = ((w[0] * d0[2]) - (w[2] * d0[0])) / Dn;
  const double P = d0[2] - d0[0] * A;
  const double Q = d0[1] - d0[0] * B;
  const double alpha = P * P - (A * A + 1.0) * (cos2 * cos2);
  const double beta = ((Q * P) - (A * B) * (cos1 * cos1)) * 2.0;
  const double gamma = Q * Q - (B * B + 1.0) * (cos1 * cos1);
  const double S = (std::sqrt(beta * beta - gamma * (alpha * 4.0)) / 2.0) / alpha;
  const double z_plus = S - (beta / 2.0) / alpha;
  const double z_minus = (-((beta / 2.0) / alpha)) - S;

  auto along = [&](const Vec3& d) { return ((0.0 + d0[0] * d[0]) + d0[1] * d[1]) + d0[2] * d[2]; };
  auto towards = [&](const Vec3& d) {
    return ((0.0 + (1e10 * test.perp[0]) * d[0]) + (1e10 * test.perp[1]) * d[1]) + (1e10 * test.perp[2]) * d[2];
  };
  // Forward for small angles, backward for large ones (the boundary 90 degrees counts to
  // the side of the fit: at most 90 for the attracting fits, at least 90 for the middle).
  const bool want_backward = towards_charge ? !(chi_deg <= 90.0) : (chi_deg >= 90.0);
  auto fixSign = [&](Vec3& d) {
    const double c = along(d);
    if (want_backward ? c > 0.0 : c < 0.0) {
      for (double& dk : d) dk = -dk;
    }
  };
  Vec3 d = planeDirection(A, B, z_plus);
  fixSign(d);
  const double bend = towards(d);
  if (towards_charge ? bend < 0.0 : bend > 0.0) {
    d = planeDirection(A, B, z_minus);
    fixSign(d);
  }

  // The plane construction divides by Dn, the x component of w x d0: when the plane of the
  // start line and the charge (nearly) contains the x direction it cancels to nothing, and
  // a single such probe would turn the whole rotation's sum into NaN. The same direction is
  // then built straight from the impact vector.
  if (!(std::isfinite(d[0]) && std::isfinite(d[1]) && std::isfinite(d[2]))) {
    d = deflectedAlongImpact(d0, test.perp, chi, want_backward, towards_charge);
  }

  const double momentum = ((-shared.m_gas) * speed_factor) * shared.v_c_t;
  const double sgn = signOf(d0[0]);
  for (int k = 0; k < 3; ++k) result_row[k] = ((d[k] - d0[k]) * momentum) * sgn;
}

}  // namespace qt::traj
