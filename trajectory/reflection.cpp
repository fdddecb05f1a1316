// What happens at a contact: the probe is put on the sphere where its last step crossed it
// and leaves specularly or diffusely (mirror or cosine-law direction, fixed or thermal
// speed), its speed corrected for the polarization energy there. A contact shared by
// several atoms writes its momentum transfer directly (the tie rule).
#include <cmath>

#include "arrays/matrix.h"
#include "host/host.h"
#include "numeric/numeric.h"
#include "numeric/rng.h"
#include "trajectory/model.h"
#include "trajectory/numerics.h"

namespace qt::traj {
namespace {

constexpr double kSqrtPi = 1.7724538509055159;

using Mat3 = std::array<std::array<double, 3>, 3>;

// Each entry accumulated as ((0 + x_i1 y_1j) + x_i2 y_2j) + x_i3 y_3j.
Mat3 multiply(const Mat3& x, const Mat3& y) {
  Mat3 m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      double acc = 0.0;
      for (int l = 0; l < 3; ++l) acc = acc + x[i][l] * y[l][j];
      m[i][j] = acc;
    }
  }
  return m;
}

// Speed at the contact point cp (coordinate units) of a probe that has far_speed far away.
template <class Field>
double fieldCorrectedSpeed(Field& field, const TrajectoryShared& s, const Vec3& cp, double far_speed) {
  const Vec3 e = field.fieldAt({1e-10 * cp[0], 1e-10 * cp[1], 1e-10 * cp[2]});
  return std::sqrt(squaredLength(e) * ((s.Force_const * 2.0) / 4.0) + far_speed * far_speed);
}

}  // namespace

Vec3 mirrorDirection(const Vec3& u, const Vec3& n) {
  const double c = ((u[1] * n[1]) + (u[0] * n[0])) + (u[2] * n[2]);
  Vec3 m;
  for (int k = 0; k < 3; ++k) m[k] = u[k] - (n[k] * c) * 2.0;
  const double inv = 1.0 / std::sqrt(squaredLength(m));
  return {m[0] * inv, m[1] * inv, m[2] * inv};
}

Vec3 cosineLawDirection(const Vec3& n, double r2, double r3) {
  double phi = std::atan(n[1] / n[0]);
  const double theta_n = std::acos(n[2]);
  const double psi = (r2 * 2.0) * kPi;
  // atan alone gives the azimuth of n only for n_x >= 0; a half turn fixes the other side.
  if (n[0] < 0.0) phi = n[1] <= 0.0 ? std::atan(n[1] / n[0]) + kPi : std::atan(n[1] / n[0]) - kPi;
  const double theta = std::acos(std::sqrt(r3));

  Mat3 a{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
  if (!std::isnan(phi)) {
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    a = {{{c, -s, 0.0}, {s, c, 0.0}, {0.0, 0.0, 1.0}}};
  }
  const double ct = std::cos(theta_n);
  const double st = std::sin(theta_n);
  const Mat3 b{{{ct, 0.0, st}, {0.0, 1.0, 0.0}, {-st, 0.0, ct}}};
  const double cp = std::cos(psi);
  const double sp = std::sin(psi);
  const Mat3 z{{{cp, -sp, 0.0}, {sp, cp, 0.0}, {0.0, 0.0, 1.0}}};
  const Mat3 m = multiply(multiply(a, b), z);

  // The local vector (tan theta, 0, 1) at angle theta from the local z axis, which a b
  // carries onto n.
  const double tan_theta = std::tan(theta);
  double g[3];
  for (int i = 0; i < 3; ++i) g[i] = ((0.0 + m[i][0] * tan_theta) + m[i][1] * 0.0) + m[i][2] * 1.0;
  const double len = norm3(g);
  return {g[0] / len, g[1] / len, g[2] / len};
}

double sampleEmissionSpeed(emlrtCTX context, RngStream& stream) {
  for (;;) {
    host::pollInterrupt(context);
    const double c = rng_uniform(stream) * 5.0;
    const double y = rng_uniform(stream) * 0.41;
    if (std::exp(-(c * c)) * powerOf<3>(c) >= y) return c;
  }
}

double reemissionSpeed(const Trajectory& t) {
  const TrajectoryShared& s = *t.shared;
  if (s.random_C == 1.0) {
    const double c = sampleEmissionSpeed(t.context, *t.stream);
    return (((c * 4.0) / 3.0) / kSqrtPi) * s.v_c2;  // mean v_c2
  }
  return s.v_c2 != 0.0 ? s.v_c2 : t.speed_factor * s.v_c_t;
}

template <class Field>
void reflectAtContact(Field& field, Trajectory& t, int b) {
  const TrajectoryShared& s = *t.shared;
  const Matrix* xyz = s.atom_xyz;
  const Vec3 centre{at(xyz, b - 1, 0), at(xyz, b - 1, 1), at(xyz, b - 1, 2)};
  const double radius = s.contact_radius->data()[b - 1];

  // Where the line of the last step, from x0 on, enters the sphere.
  const Vec3 x0a{1e10 * t.x0[0], 1e10 * t.x0[1], 1e10 * t.x0[2]};
  const Vec3 w{centre[0] - x0a[0], centre[1] - x0a[1], centre[2] - x0a[2]};
  const double step[3] = {t.x[0] - t.x0[0], t.x[1] - t.x0[1], t.x[2] - t.x0[2]};
  const double step_len = norm3(step);
  const Vec3 u{step[0] / step_len, step[1] / step_len, step[2] / step_len};
  const double p = ((w[0] * u[0]) + (w[1] * u[1])) + (w[2] * u[2]);
  const Vec3 proj{p * u[0], p * u[1], p * u[2]};
  const double proj_len = std::sqrt(squaredLength(proj));
  const Vec3 off{w[0] - proj[0], w[1] - proj[1], w[2] - proj[2]};
  const double back = std::sqrt(s.contact_radius_sq->data()[b - 1] - squaredLength(off)) - proj_len;
  Vec3 normal;
  for (int k = 0; k < 3; ++k) normal[k] = (x0a[k] - back * u[k]) - centre[k];
  const double inv_len = 1.0 / std::sqrt(squaredLength(normal));
  Vec3 contact;
  for (int k = 0; k < 3; ++k) {
    normal[k] = normal[k] * inv_len;
    contact[k] = (normal[k] * radius) + centre[k];
  }

  const double r1 = rng_uniform(*t.stream);
  if (r1 >= s.a) {
    t.post_speed = fieldCorrectedSpeed(field, s, contact, t.speed_factor * s.v_c_t);
    t.post_dir = mirrorDirection(u, normal);
  } else if (r1 < s.a) {
    if (s.diffusive == 0.0) {
      for (int k = 0; k < 3; ++k) t.tie_dir[k] = t.v_end[k];
      const double sigma = reemissionSpeed(t);
      t.post_speed = fieldCorrectedSpeed(field, s, contact, sigma);
      t.post_dir = mirrorDirection(u, normal);
    } else if (s.diffusive == 1.0) {
      const double r2 = rng_uniform(*t.stream);
      const double r3 = rng_uniform(*t.stream);
      t.post_dir = cosineLawDirection(normal, r2, r3);
      const double sigma = reemissionSpeed(t);
      t.post_speed = fieldCorrectedSpeed(field, s, contact, sigma);
    }
  }
  // A NaN draw or an unknown model leaves post_dir and post_speed as they were.
  for (int k = 0; k < 3; ++k) {
    t.x[k] = 1e-10 * contact[k];
    t.v[k] = t.post_dir[k] * t.post_speed;
  }
  t.x0 = t.x;
}

void tieRule(Trajectory& t, double m, int b) {
  const TrajectoryShared& s = *t.shared;
  const Matrix* xyz = s.atom_xyz;
  const double* dir = t.tie_dir;
  double rel[3];
  for (int k = 0; k < 3; ++k) rel[k] = ((m * dir[k]) + t.check_pos[k]) - at(xyz, b - 1, k);
  const double rel_len = norm3(rel);
  double n[3];
  for (int k = 0; k < 3; ++k) n[k] = rel[k] / rel_len;

  const double f = std::cos(subspaceAngle(dir, n)) * (((-s.m_gas) * s.v_c) * 2.0);
  const double sgn = signOf(dir[0]);
  for (int k = 0; k < 3; ++k) t.result_row[k] = (n[k] * f) * sgn;

  const double c = ((dir[0] * n[0] + 0.0) + dir[1] * n[1]) + dir[2] * n[2];
  double tv[3];
  for (int k = 0; k < 3; ++k) tv[k] = n[k] * c - (dir[k] - n[k] * c);
  const double tv_len = norm3(tv);
  for (int k = 0; k < 3; ++k) t.post_dir[k] = (-tv[k]) / tv_len;
}

template void reflectAtContact<LoopField>(LoopField&, Trajectory&, int);
template void reflectAtContact<MatrixField>(MatrixField&, Trajectory&, int);

}  // namespace qt::traj
