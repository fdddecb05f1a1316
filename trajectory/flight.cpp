// Start set-up and one flight: velocity-Verlet steps under the polarization acceleration, the
// skin-tested full contact check, the choice of the entered sphere, the refinement onto its
// surface and the domain exit.
#include <cmath>

#include "arrays/matrix.h"
#include "geometry/atom_index.h"
#include "host/host.h"
#include "numeric/numeric.h"
#include "trajectory/model.h"

namespace qt::traj {
namespace {

Vec3 atomCentre(const TrajectoryShared& shared, int i) {
  const Matrix* xyz = shared.atom_xyz;
  return {at(xyz, i, 0), at(xyz, i, 1), at(xyz, i, 2)};
}

// How far back along the step (unit direction u) the end point crossed the surface of the
// sphere about w (centre minus end point, coordinate units): half chord minus projection.
double contactDepth(const Vec3& u, const Vec3& w, double radius_sq) {
  const double p = ((u[1] * w[1]) + (u[0] * w[0])) + (u[2] * w[2]);
  const Vec3 proj{p * u[0], p * u[1], p * u[2]};
  const double proj_len = std::sqrt(squaredLength(proj));
  const Vec3 off{w[0] - proj[0], w[1] - proj[1], w[2] - proj[2]};
  const double half_chord = std::sqrt(radius_sq - squaredLength(off));
  return half_chord - proj_len;
}

Vec3 unitStep(const Vec3& from, const Vec3& to) {
  const double step[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
  const double len = norm3(step);
  return {step[0] / len, step[1] / len, step[2] / len};
}

void storeCheckPosition(Trajectory& t, const Vec3& p) {
  for (int k = 0; k < 3; ++k) t.check_pos[k] = 1e10 * p[k];
}

// Entry i (0-based) of the work row receives a contact depth. The checks write in ascending
// index order; the trajectory keeps the indices while the row is sparse.
void writeDepth(Trajectory& t, double* work, int i, double depth) {
  work[i] = depth;
  if (!t.row_sparse) return;
  if (t.n_written == kMaxWritten || (t.n_written > 0 && t.written[t.n_written - 1] >= i)) {
    t.row_sparse = false;  // the row is read whole and copied whole from now on
    return;
  }
  t.written[t.n_written++] = i;
}

}  // namespace

Trajectory bindTrajectory(emlrtCTX context, const TrajectoryShared& shared,
                          TrajectoryScratch& scratch, double result_row[3],
                          Matrix& work_row, double speed_factor,
                          const double start_pos[3], const double start_dir[3], RngStream& stream) {
  Trajectory t;
  t.context = context;
  t.shared = &shared;
  t.scratch = &scratch;
  t.result_row = result_row;
  t.work_row = &work_row;
  t.speed_factor = speed_factor;
  t.stream = &stream;
  for (int k = 0; k < 3; ++k) {
    t.check_pos[k] = start_pos[k];
    t.tie_dir[k] = start_dir[k];
    t.x0[k] = 1e-10 * start_pos[k];
    t.d0[k] = start_dir[k];
  }
  return t;
}

template <class Field>
void startTrajectory(Field& field, Trajectory& t) {
  const TrajectoryShared& s = *t.shared;
  t.x = t.x0;
  // Far from the ion the probe had speed speed_factor v_c_t; the field raises it here.
  const double e2 = squaredLength(field.fieldAt(t.x0));
  const double far_speed = t.speed_factor * s.v_c_t;
  t.u = t.speed_factor * std::sqrt(((((s.Force_const * 2.0) / 4.0) * e2) / (far_speed * far_speed)) + 1.0);
  for (int k = 0; k < 3; ++k) t.v_init[k] = (s.v_c_t * t.d0[k]) * t.u;
  t.v = t.v_init;
  t.post_dir = t.v_init;
  t.post_speed = s.v_c_return;
  t.dt = s.dt_base;
  t.skin_factor = kFirstSkin;
  t.near_atom = 1;
  t.escaped = false;
  t.last_flight = 1.0;
}

template <class Field>
bool refineContact(Field& field, Trajectory& t, int best, const Vec3& a_old) {
  const TrajectoryShared& s = *t.shared;
  const double radius = s.contact_radius->data()[best - 1];
  const Vec3 centre = atomCentre(s, best - 1);
  double tau = t.dt / 2.0;
  Vec3 v_r = t.v;
  Vec3 a_r = a_old;
  for (int trial = 0; trial < kMaxRefineTrials; ++trial) {
    host::pollInterrupt(t.context);
    Vec3 vh;
    Vec3 x_t;
    for (int k = 0; k < 3; ++k) {
      vh[k] = Field::halfKick(a_r[k], tau, v_r[k]);
      x_t[k] = (vh[k] * tau) + t.x0[k];
    }
    const Vec3 a_save = a_r;
    a_r = field.accelAt(x_t);
    t.a = a_r;
    storeCheckPosition(t, x_t);
    for (int k = 0; k < 3; ++k) t.v_end[k] = Field::halfKick(a_r[k], tau, vh[k]);
    const Vec3 off{centre[0] - t.check_pos[0], centre[1] - t.check_pos[1], centre[2] - t.check_pos[2]};
    const double delta = std::sqrt(squaredLength(off));
    if (radius * kShellFraction <= delta && delta <= radius) {
      t.x = x_t;
      return true;
    }
    if (delta < radius * kShellFraction) {
      // Still inside: retry from x0 with half the sub-step.
      a_r = a_save;
      tau = tau / 2.0;
    } else if (delta > radius) {
      // Still outside: accept the sub-step and go on from there.
      t.x0 = x_t;
      v_r = t.v_end;
    }
  }
  return false;
}

namespace {

// The contact check from the atom index: the decisions of the scan below (the same smallest
// gap, the same chosen atom, the same depths in the work row) from the atoms near the probe.
// Returns the sphere chosen (0-based), or -1 without contact.
int indexedCheck(Trajectory& t) {
  const TrajectoryShared& s = *t.shared;
  const AtomIndex::Nearest near = s.atom_index->nearest(t.check_pos, t.near_atom - 1);
  if (near.entered < 0) {
    if (near.nearest >= 0) {
      t.near_atom = near.nearest + 1;
      t.gap_dist = near.dist;
    }
    return -1;
  }
  const int entered = near.entered;
  t.near_atom = entered + 1;
  t.gap_dist = near.dist;

  const Matrix* xyz = s.atom_xyz;
  const double* ones = s.atom_ones->data();
  auto diffRow = [&](int i) {
    Vec3 d;
    for (int k = 0; k < 3; ++k) d[k] = at(xyz, i, k) - t.check_pos[k] * ones[i];
    return d;
  };
  const double* radius_sq = s.contact_radius_sq->data();
  double* work = t.work_row->data();
  const Vec3 u = unitStep(t.x0, t.x);
  writeDepth(t, work, entered, contactDepth(u, diffRow(entered), radius_sq[entered]));
  int best = entered;
  int32_T* hits = t.scratch->atom_hits.data();
  const int count = s.atom_index->entered(t.check_pos, entered, hits);
  for (int h = 0; h < count; ++h) {
    const int i = hits[h];
    const Vec3 d = diffRow(i);
    writeDepth(t, work, i, contactDepth(u, d, radius_sq[i]));
    if (work[i] > work[best]) {
      best = i;
      t.gap_dist = std::sqrt(squaredLength(d));
    }
  }
  return best;
}

}  // namespace

template <class Field>
ContactCheck fullCheck(Field& field, Trajectory& t, const Vec3& a_old) {
  const TrajectoryShared& s = *t.shared;
  storeCheckPosition(t, t.x);
  if (s.atom_index != nullptr) {
    const int best = indexedCheck(t);
    if (best < 0) return {};
    t.near_atom = best + 1;
    if (!(t.gap_dist >= s.contact_radius->data()[best] * kShellFraction)) refineContact(field, t, best + 1, a_old);
    t.work_row->data()[best] = 0.0;
    return {true, best + 1};
  }

  // The plain scan of every atom (the reference of the indexed check).
  const int rows_d = rows(s.atom_ones);
  const double* ones = s.atom_ones->data();
  const Matrix* xyz = s.atom_xyz;
  Matrix& diff = t.scratch->atom_diff;
  double* dist = t.scratch->atom_dist.data();
  for (int i = 0; i < rows_d; ++i) {
    for (int k = 0; k < 3; ++k) at(diff, i, k) = at(xyz, i, k) - t.check_pos[k] * ones[i];
    dist[i] = std::sqrt((at(diff, i, 0) * at(diff, i, 0) + at(diff, i, 1) * at(diff, i, 1)) +
                        at(diff, i, 2) * at(diff, i, 2));
  }
  auto diffRow = [&](int i) { return Vec3{at(diff, i, 0), at(diff, i, 1), at(diff, i, 2)}; };

  // Smallest surface gap; ties go to the later atom; the first atom entered stops the scan.
  const int n_atoms = static_cast<int>(std::trunc(s.Number_atoms));
  const double* radius = s.contact_radius->data();
  double min_gap = 1000000.0;
  int entered = -1;
  for (int l = 0; l < n_atoms; ++l) {
    const double gap = dist[l] - radius[l];
    if (min_gap >= gap) {
      min_gap = gap;
      t.near_atom = l + 1;
      t.gap_dist = dist[l];
      if (0.0 >= gap) {
        entered = l;
        break;
      }
    }
  }
  if (entered < 0) return {};

  // Among the spheres the end point lies in (from the first entered one on), the one the
  // step crossed earliest.
  const double* radius_sq = s.contact_radius_sq->data();
  double* work = t.work_row->data();
  const Vec3 u = unitStep(t.x0, t.x);
  writeDepth(t, work, entered, contactDepth(u, diffRow(entered), radius_sq[entered]));
  int best = entered;
  for (int i = entered + 1; i < n_atoms; ++i) {
    const double d2 = squaredLength(diffRow(i));
    if (0.0 >= d2 - radius_sq[i]) {
      writeDepth(t, work, i, contactDepth(u, diffRow(i), radius_sq[i]));
      if (work[i] > work[best]) {
        best = i;
        t.gap_dist = std::sqrt(d2);
      }
    }
  }
  t.near_atom = best + 1;
  if (!(t.gap_dist >= radius[best] * kShellFraction)) refineContact(field, t, best + 1, a_old);
  work[best] = 0.0;
  return {true, best + 1};
}

template <class Field>
void beginSteps(Field& field, Trajectory& t) {
  const TrajectoryShared& s = *t.shared;
  t.step_scale = (1e-10 / s.v_c) / s.deltatenhance;
  t.step = 0;
  t.xprev = t.x0;
  t.gap_dist = 0.0;
  t.a = field.accelAt(t.x0);
}

template <class Field>
FlightEnd runFlight(Field& field, Trajectory& t) {
  beginSteps(field, t);
  FlightEnd end;
  while ((end = flightStep(field, t)) == FlightEnd::InFlight) {
  }
  return end;
}

#define QT_INSTANTIATE_FLIGHT(Field)                                                  \
  template void startTrajectory<Field>(Field&, Trajectory&);                          \
  template bool refineContact<Field>(Field&, Trajectory&, int, const Vec3&);          \
  template ContactCheck fullCheck<Field>(Field&, Trajectory&, const Vec3&);           \
  template void beginSteps<Field>(Field&, Trajectory&);                               \
  template FlightEnd runFlight<Field>(Field&, Trajectory&);
QT_INSTANTIATE_FLIGHT(LoopField)
QT_INSTANTIATE_FLIGHT(MatrixField)
#undef QT_INSTANTIATE_FLIGHT

}  // namespace qt::traj
