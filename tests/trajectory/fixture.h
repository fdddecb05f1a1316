// Hand-built trajectory inputs for the integrator tests: a few atoms and charges, the
// constants of a nitrogen buffer gas, a cubic domain, and the per-thread scratch.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "arrays/matrix.h"
#include "host/host.h"
#include "numeric/rng.h"
#include "trajectory/model.h"

namespace qt::traj::testing {

struct Atom {
  double x, y, z, radius;  // coordinate units
};
struct Charge {
  double x, y, z, q;  // coordinate units, elementary charges
};

inline Matrix makeArray(int m, int n, const std::vector<double>& values) {
  Matrix a;
  resize2(a, m, n);
  for (int k = 0; k < m * n; ++k) a.data()[k] = values[k];
  return a;
}

class Ion {
 public:
  Ion(const std::vector<Atom>& atoms, const std::vector<Charge>& charges, double half_box = 30.0) {
    const int N = static_cast<int>(atoms.size());
    const int n = static_cast<int>(charges.size());
    std::vector<double> xyz(3 * N), radius(N), radius_sq(N), ones(N, 1.0);
    for (int i = 0; i < N; ++i) {
      xyz[i] = atoms[i].x;
      xyz[i + N] = atoms[i].y;
      xyz[i + 2 * N] = atoms[i].z;
      radius[i] = atoms[i].radius;
      radius_sq[i] = atoms[i].radius * atoms[i].radius;
    }
    std::vector<double> pos(3 * n), q(n), q2(n), idx(n), cones(n, 1.0), strong;
    for (int i = 0; i < n; ++i) {
      pos[i] = 1e-10 * charges[i].x;
      pos[i + n] = 1e-10 * charges[i].y;
      pos[i + 2 * n] = 1e-10 * charges[i].z;
      q[i] = charges[i].q;
      q2[i] = q[i] * q[i];
      idx[i] = i + 1;
      if (std::fabs(q[i]) > 1.5) strong.push_back(i + 1);
    }
    sentinel_ = makeArray(1, N + 1, std::vector<double>(N + 1, 1000.0));
    radius_sq_ = makeArray(N, 1, radius_sq);
    ones_ = makeArray(N, 1, ones);
    radius_ = makeArray(N, 1, radius);
    q_ = makeArray(n, 1, q);
    q2_ = makeArray(n, 1, q2);
    idx_ = makeArray(n, 1, idx);
    pos_ = makeArray(n, 3, pos);
    xyz_ = makeArray(N, 3, xyz);
    cones_ = makeArray(n, 1, cones);
    strong_ = strong.empty() ? makeArray(0, 0, {}) : makeArray(static_cast<int>(strong.size()), 1, strong);
    work_row = makeArray(1, N + 1, std::vector<double>(N + 1, 1000.0));
    for (int k = 0; k < 3; ++k) {
      bounds[2 * k] = -half_box * 1e-10;
      bounds[2 * k + 1] = half_box * 1e-10;
    }
    double r_single = 0.0;
    if (n == 1) {
      for (const Atom& a : atoms) {
        const double d[3] = {charges[0].x - a.x, charges[0].y - a.y, charges[0].z - a.z};
        r_single = std::fmax(r_single, std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + a.radius);
      }
    }
    shared = TrajectoryShared{&sentinel_, &radius_sq_, &ones_, &radius_, &q_, &q2_, &idx_, &pos_, &xyz_, &cones_,
                              &strong_, bounds,
                              /*n_charged*/ n,
                              /*deltatenhance*/ 100.0,  // steps well below an atom radius
                              /*random_C*/ 1.0,
                              /*diffusive*/ 1.0,
                              /*r_single_m*/ r_single * 1e-10,
                              /*Force_const*/ 1.72594e-32,
                              /*dt_base*/ (1e-10 / 474.703) / 400.0,
                              /*a*/ 0.0,
                              /*m_gas*/ 4.65173e-26,
                              /*v_c*/ 474.703,
                              /*v_c2*/ 559.246,
                              /*v_c_return*/ 0.0,
                              /*Number_atoms*/ static_cast<double>(N),
                              /*flight_limit*/ 100.0,
                              /*v_c_t*/ 420.694,
                              /*has_strong_charge*/ !strong.empty()};
    context = host::createContext(0);
    host::enterScope(context);
    sizeTrajectoryScratch(shared, scratch);
    rng_seed(stream, 1.0);
  }
  ~Ion() {
    host::leaveScope(context);
    host::destroyContext(context);
  }
  Ion(const Ion&) = delete;
  Ion& operator=(const Ion&) = delete;

  void resetWorkRow() { std::memcpy(work_row.data(), sentinel_.data(), sizeof(double) * numel(sentinel_)); }
  double work(int atom) const { return work_row.data()[atom - 1]; }

  // A trajectory state bound to this ion's inputs and the given start.
  Trajectory bind(double result[3], double speed_factor, const double start_pos[3], const double start_dir[3]) {
    return bindTrajectory(context, shared, scratch, result, work_row, speed_factor, start_pos, start_dir, stream);
  }

  TrajectoryShared shared{};
  TrajectoryScratch scratch;
  RngStream stream;  // what the bound trajectories and the integrator calls draw from
  emlrtCTX context = nullptr;
  Matrix work_row;
  double bounds[6];

 private:
  Matrix sentinel_, radius_sq_, ones_, radius_, q_, q2_, idx_, pos_, xyz_, cones_, strong_;
};

// Distance in units in the last place between two finite doubles of the same sign.
inline long long ulpDistance(double a, double b) {
  if (a == b) return 0;
  long long ia, ib;
  std::memcpy(&ia, &a, sizeof a);
  std::memcpy(&ib, &b, sizeof b);
  if ((ia < 0) != (ib < 0)) return 1LL << 62;
  return ia > ib ? ia - ib : ib - ia;
}

}  // namespace qt::traj::testing
