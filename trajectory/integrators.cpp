// The two integrators: one trajectory of the shared model, evaluated charge by charge (loop
// form, ions with up to three charges, with the one-charge shortcut) or over the charge
// difference matrix (matrix form, more charges).
#include <cmath>
#include <cstring>

#include "arrays/matrix.h"
#include "host/host.h"
#include "numeric/numeric.h"
#include "trajectory/model.h"
#include "trajectory/numerics.h"
#include "trajectory/trajectory.h"

namespace qt::traj {

namespace {

// The work row made the sentinel row copy again: from the entries written while the row is
// kept sparse, else copied whole (after which it is sparse again if the sentinel row allows).
void freshWorkRow(Trajectory& t) {
  if (t.row_sparse) {
    double* work = t.work_row->data();
    const double fill = t.scratch->sentinel_value;
    for (int j = 0; j < t.n_written; ++j) work[t.written[j]] = fill;
  } else {
    const Matrix* sentinel = t.shared->sentinel_row_copy;
    resize2(*t.work_row, rows(sentinel), cols(sentinel));
    std::memcpy(t.work_row->data(), sentinel->data(), sizeof(double) * numel(sentinel));
    t.row_sparse = t.scratch->sparse_row;
  }
  t.n_written = 0;
}

// Flight i (1-based) starts: later flights use the tighter skin and a fresh work row.
void beginFlight(Trajectory& t, double i) {
  t.last_flight = i;
  if (i > 1.0) {
    t.skin_factor = kLaterSkin;
    freshWorkRow(t);
  }
}

FlightDecision decision(const double* work, double m, int first, int32_T count) {
  if (count == 1) return {FlightOutcome::Reflect, m, first};
  if (count > 1 && work[0] != kSentinel) return {FlightOutcome::Tie, m, first};
  return {FlightOutcome::None, m, first};
}

}  // namespace

FlightDecision decideFromRow(const double* work, int32_T n) {
  const double m = nanMin(work, n);
  int first = 0;  // 1-based
  int32_T count = 0;
  for (int32_T k = 0; k < n; ++k) {
    if (work[k] == m) {
      if (count == 0) first = k + 1;
      ++count;
    }
  }
  return decision(work, m, first, count);
}

FlightDecision decideFromWritten(const double* work, int32_T n, double fill, const int32_T* written,
                                 int n_written) {
  // The entries not written all hold fill; the first of them is at the lowest index not
  // written. The scans of decideFromRow in index order, over the written entries and that
  // first unwritten one, which stands for all of them: the others repeat its value later, so
  // they neither lower the minimum nor come first, and only add to the count.
  const int32_T unwritten = n - n_written;
  int32_T first_unwritten = 0;
  while (first_unwritten < n_written && written[first_unwritten] == first_unwritten) ++first_unwritten;
  auto inOrder = [&](auto&& visit) {
    for (int j = 0; j < n_written; ++j) {
      if (unwritten > 0 && j == first_unwritten) visit(fill, first_unwritten, unwritten);
      visit(work[written[j]], written[j], 1);
    }
    if (unwritten > 0 && first_unwritten == n_written) visit(fill, first_unwritten, unwritten);
  };
  // nanMin: the first entry not NaN, replaced only by a strictly smaller one; all NaN (every
  // entry written) gives the first entry.
  bool seen = false;
  double m = n > 0 ? work[0] : std::nan("");
  inOrder([&](double v, int32_T, int32_T) {
    if (!seen) {
      if (!std::isnan(v)) {
        m = v;
        seen = true;
      }
    } else if (v < m) {
      m = v;
    }
  });
  int first = 0;
  int32_T count = 0;
  inOrder([&](double v, int32_T k, int32_T times) {
    if (v == m) {
      if (count == 0) first = k + 1;
      count += times;
    }
  });
  return decision(work, m, first, count);
}

template <class Field>
bool afterFlight(Field& field, Trajectory& t) {
  const double* work = t.work_row->data();
  const int32_T n = numel(t.work_row);
  const FlightDecision d = t.row_sparse
                               ? decideFromWritten(work, n, t.scratch->sentinel_value, t.written, t.n_written)
                               : decideFromRow(work, n);
  switch (d.outcome) {
    case FlightOutcome::Reflect:
      reflectAtContact(field, t, d.first);
      return true;
    case FlightOutcome::Tie:
      tieRule(t, d.m, d.first);
      return true;
    case FlightOutcome::None:
      break;
  }
  return false;  // no contact: every entry, the extra last one too, still 1000
}

template <class Field>
void applyResultRules(Field& field, Trajectory& t) {
  const TrajectoryShared& s = *t.shared;
  const double sgn = signOf(t.d0[0]);
  if (t.last_flight == kTrappedFlight) {
    const double speed_init = norm3(t.v_init.data());
    const double speed_end = norm3(t.v_end.data());
    for (int k = 0; k < 3; ++k) {
      t.result_row[k] = ((((t.v_end[k] * speed_init) / speed_end) - t.v_init[k]) * (-s.m_gas)) * sgn;
    }
  }
  if (t.escaped) {
    // The speed the probe keeps far from the ion; a bound probe takes the least-squares
    // speed along its start direction.
    const double e2 = squaredLength(field.fieldAt(t.x));
    double far_speed = std::sqrt(squaredLength(t.v_end) - e2 * ((s.Force_const * 2.0) / 4.0));
    const double speed_end = norm3(t.v_end.data());
    if (std::isnan(far_speed)) {
      double w[3];
      for (int k = 0; k < 3; ++k) w[k] = ((t.d0[k] * t.speed_factor) * s.v_c_t) * speed_end;
      far_speed = lsqScalar(t.v_end.data(), w);
    }
    if (far_speed > (Field::kEscapeLimit * t.speed_factor) * s.v_c_t) {
      for (int k = 0; k < 3; ++k) t.result_row[k] = 0.0;
    } else {
      for (int k = 0; k < 3; ++k) {
        t.result_row[k] =
            ((((t.v_end[k] * far_speed) / speed_end) - (t.d0[k] * t.speed_factor) * s.v_c_t) * (-s.m_gas)) * sgn;
      }
    }
  }
}

template <class Field>
bool beginTrajectory(Field& field, Trajectory& t) {
  startTrajectory(field, t);
  t.one_charge = OneChargeTest{};
  if constexpr (Field::kOneChargeShortcut) {
    if (t.shared->n_charged == 1) t.one_charge = oneChargeTest(*t.shared, t.x0, t.d0, t.u);
  }
  t.flights = std::trunc(t.shared->flight_limit);
  t.touched = false;
  // The caller's row is the fresh copy of the sentinel row (its dimensions checked here).
  const Matrix* sentinel = t.shared->sentinel_row_copy;
  t.row_sparse = t.scratch->sparse_row && rows(t.work_row) == rows(sentinel) && cols(t.work_row) == cols(sentinel);
  t.n_written = 0;
  // Flight 1 (the counter starts at 1 also when no flight follows).
  if (!(1.0 <= t.flights)) return false;
  host::pollInterrupt(t.context);
  beginFlight(t, 1.0);
  if (t.one_charge.miss) return false;  // never set in the matrix form
  beginSteps(field, t);
  return true;
}

template <class Field>
bool endFlight(Field& field, Trajectory& t, FlightEnd e) {
  if (!afterFlight(field, t)) {
    // Neither contact nor exit: the probe stopped where its step budget ran out, and what
    // it would still have transferred is lost.
    if (e == FlightEnd::StepLimit) t.scratch->step_limit_ends += 1.0;
    return false;
  }
  t.touched = true;
  const double i = t.last_flight + 1.0;
  if (!(i <= t.flights)) return false;
  host::pollInterrupt(t.context);
  beginFlight(t, i);
  beginSteps(field, t);
  return true;
}

template <class Field>
void finishTrajectory(Field& field, Trajectory& t) {
  // Nothing reads the row after the last flight: it is left fresh for the caller's next one.
  if (t.scratch->sparse_row) freshWorkRow(t);
  if (t.touched) t.scratch->touched += 1.0;
  if constexpr (Field::kOneChargeShortcut) {
    if (t.one_charge.miss) {
      if (rows(t.shared->charged_idx) == 1 && !t.one_charge.capture) {
        oneChargeResult(*t.shared, t.one_charge, t.d0, t.speed_factor, t.result_row);
      }
      return;
    }
  }
  applyResultRules(field, t);
}

template <class Field>
void runTrajectory(Field& field, Trajectory& t) {
  if (beginTrajectory(field, t)) {
    FlightEnd end;
    do {
      while ((end = flightStep(field, t)) == FlightEnd::InFlight) {
      }
    } while (endFlight(field, t, end));
  }
  finishTrajectory(field, t);
}

template void runTrajectory<LoopField>(LoopField&, Trajectory&);
template void runTrajectory<MatrixField>(MatrixField&, Trajectory&);
template bool afterFlight<LoopField>(LoopField&, Trajectory&);
template bool afterFlight<MatrixField>(MatrixField&, Trajectory&);
template void applyResultRules<LoopField>(LoopField&, Trajectory&);
template void applyResultRules<MatrixField>(MatrixField&, Trajectory&);
template bool beginTrajectory<LoopField>(LoopField&, Trajectory&);
template bool beginTrajectory<MatrixField>(MatrixField&, Trajectory&);
template bool endFlight<LoopField>(LoopField&, Trajectory&, FlightEnd);
template bool endFlight<MatrixField>(MatrixField&, Trajectory&, FlightEnd);
template void finishTrajectory<LoopField>(LoopField&, Trajectory&);
template void finishTrajectory<MatrixField>(MatrixField&, Trajectory&);

}  // namespace qt::traj

namespace qt {

void sizeTrajectoryScratch(const TrajectoryShared& shared, TrajectoryScratch& scratch) {
  const int32_T n_atoms = rows(shared.atom_ones);
  const int32_T n_charges = rows(shared.charge_pos_m);
  // The indexed check needs only the hit list; the full scan its differences and distances.
  const bool indexed = shared.atom_index != nullptr;
  resize2(scratch.atom_diff, indexed ? 0 : n_atoms, 3);
  resize1(scratch.atom_dist, indexed ? 0 : n_atoms);
  resize1(scratch.atom_hits, indexed ? n_atoms : 0);
  resize2(scratch.charge_diff, n_charges, 4);
  resize1(scratch.charge_inv, n_charges);
  resize1(scratch.charge_t, n_charges);
  resize1(scratch.charge_h, n_charges);
  const Matrix* sentinel = shared.sentinel_row_copy;
  const int32_T n = sentinel != nullptr ? numel(sentinel) : 0;
  bool uniform = shared.sparse_work_row && n > 0 && !std::isnan(sentinel->data()[0]);
  for (int32_T k = 1; uniform && k < n; ++k) {
    uniform = std::memcmp(sentinel->data() + k, sentinel->data(), sizeof(double)) == 0;
  }
  scratch.sparse_row = uniform;
  scratch.sentinel_value = uniform ? sentinel->data()[0] : 0.0;
}

void integrateTrajectoryLoop(emlrtCTX context, const TrajectoryShared& shared,
                             TrajectoryScratch& scratch, double result_row[3],
                             Matrix& work_row, double speed_factor,
                             const double start_pos[3], const double start_dir[3],
                             RngStream& stream) {
  traj::Trajectory t = traj::bindTrajectory(context, shared, scratch, result_row, work_row,
                                            speed_factor, start_pos, start_dir, stream);
  traj::LoopField field(context, shared);
  traj::runTrajectory(field, t);
}

void integrateTrajectoryMatrix(emlrtCTX context, const TrajectoryShared& shared,
                               TrajectoryScratch& scratch, double result_row[3],
                               Matrix& work_row, double speed_factor,
                               const double start_pos[3], const double start_dir[3],
                               RngStream& stream) {
  traj::Trajectory t = traj::bindTrajectory(context, shared, scratch, result_row, work_row,
                                            speed_factor, start_pos, start_dir, stream);
  traj::MatrixField field(context, shared, scratch);
  traj::runTrajectory(field, t);
}

}  // namespace qt
