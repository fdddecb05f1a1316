// The trajectory model both integrators share: the state of one probe, the start set-up,
// one flight (velocity-Verlet steps, contact check and refinement, domain exit), the
// reflection at a contact, the tie rule, the result rules and the one-charge shortcut.
// The field form (LoopField or MatrixField) is a template parameter; both are instantiated
// in the sources.
#pragma once

#include <cmath>

#include "host/host.h"
#include "numeric/constants.h"
#include "trajectory/field.h"
#include "trajectory/trajectory.h"

namespace qt::traj {

inline constexpr int kMaxSteps = 50000;       // steps per flight
inline constexpr int kMaxRefineTrials = 1000;
inline constexpr double kShellFraction = 0.99999;  // inner edge of the landing shell
// Work-row entries a flight's contact check may write and the trajectory still keep by index
// (the spheres the probe is in at one point: a handful); more, and the row is read whole.
inline constexpr int kMaxWritten = 32;

struct OneChargeTest {
  bool miss = false;     // impact parameter outside the capture radius
  bool capture = false;  // inside or on it (capture_mark 4)
  Vec3 w{};              // start point to the charge, metres
  Vec3 perp{};           // impact vector
  double b2 = 0.0;       // squared impact parameter
  double bc2 = 0.0;      // squared capture radius
  double V2 = 0.0;       // (u v_c_t)^2
  double Cq = 0.0;       // ((Force_const 2) q^2) / 4
};

// One integrator call: its inputs, and the state of the probe. Everything a trajectory carries
// from one step to the next lives here, so that it can be advanced a step at a time and
// several trajectories of one thread side by side.
struct Trajectory {
  // The call.
  emlrtCTX context;
  const TrajectoryShared* shared;
  TrajectoryScratch* scratch;
  double* result_row;         // out
  Matrix* work_row;  // contact depths of the current flight
  double speed_factor;
  RngStream* stream;  // the trajectory's stream: the contacts draw from it
  // Probe position (coordinate units) at the last contact check; the start position at first.
  double check_pos[3] = {};
  // Direction the tie rule mirrors: the start direction, or v_end after a diffuse mirror contact.
  double tie_dir[3] = {};

  // The probe (metres, metres per second).
  Vec3 d0{};      // start direction
  Vec3 x0{};      // accepted position: start of the next step (the start position at first)
  Vec3 v{};       // velocity at x0
  Vec3 x{};       // end of the last step or refinement trial
  Vec3 v_end{};   // velocity there
  Vec3 a{};       // acceleration at the last evaluation point
  Vec3 v_init{};  // field-corrected start velocity
  Vec3 post_dir{};
  double post_speed = 0.0;
  double dt = 0.0;
  double u = 0.0;  // field-corrected speed factor
  double skin_factor = kFirstSkin;
  double gap_dist = 0.0;
  int near_atom = 1;  // 1-based
  bool escaped = false;
  double last_flight = 1.0;

  // Where the trajectory stands between steps.
  Vec3 xprev{};              // end point of the last full contact check of this flight
  double step_scale = 0.0;   // next time step per squared gap: (1e-10 / v_c) / deltatenhance
  int step = 0;              // steps completed in this flight
  double flights = 0.0;      // the most flights: trunc(flight_limit)
  bool touched = false;      // a flight ended in a contact
  OneChargeTest one_charge;  // the one-charge test of the start (loop form, one charge)

  // While row_sparse, the work row is the sentinel row copy (dimensions and every entry
  // scratch->sentinel_value) except at written[0 .. n_written - 1], ascending: the entries the
  // current flight wrote. Set at the start from scratch->sparse_row (the caller's row taken
  // as the fresh copy it must be); lost when a check writes more than kMaxWritten entries.
  bool row_sparse = false;
  int n_written = 0;
  int32_T written[kMaxWritten];
};

// The call's inputs bound to a fresh state: the start position (coordinate units) in x0
// (metres) and check_pos, the start direction in d0 and tie_dir; nothing computed yet.
Trajectory bindTrajectory(emlrtCTX context, const TrajectoryShared& shared,
                          TrajectoryScratch& scratch, double result_row[3],
                          Matrix& work_row, double speed_factor,
                          const double start_pos[3], const double start_dir[3], RngStream& stream);

// Start set-up: field-corrected start velocity, first time step.
template <class Field>
void startTrajectory(Field& field, Trajectory& t);

// The whole trajectory on a bound state: start, flights (step, contact, reflect, exit) and
// the result rules; what both integrators run, one step after the other.
template <class Field>
void runTrajectory(Field& field, Trajectory& t);

// ---- a trajectory a step at a time ---------------------------------------------------------
// runTrajectory is
//   if (beginTrajectory(f, t)) { do { while ((e = flightStep(f, t)) == InFlight) {} }
//                                while (endFlight(f, t, e)); }
//   finishTrajectory(f, t);
// and a caller may interleave the steps of several trajectories in any way: each trajectory
// reads the shared inputs and writes only its own record, work row, stream and result row.

enum class FlightEnd { Contact, Exit, StepLimit, InFlight };

// Start set-up, the one-charge test and the first flight's set-up. False when the trajectory
// needs no step (a one-charge probe that misses, or no flight at all).
template <class Field>
bool beginTrajectory(Field& field, Trajectory& t);
// After a flight ended with e: the contact and the next flight's set-up. False when the
// trajectory is over (no contact, or the flight limit reached).
template <class Field>
bool endFlight(Field& field, Trajectory& t, FlightEnd e);
// The counts and the result rules: the result row is final.
template <class Field>
void finishTrajectory(Field& field, Trajectory& t);

// ---- one flight ------------------------------------------------------------------------

// Set-up of a flight from x0: the step state and the acceleration there.
template <class Field>
void beginSteps(Field& field, Trajectory& t);
// One velocity-Verlet step (inline below); InFlight while the flight goes on.
template <class Field>
FlightEnd flightStep(Field& field, Trajectory& t);

// Steps from x0 until a contact, an exit or the step limit; the contact depths are left in
// the work row.
template <class Field>
FlightEnd runFlight(Field& field, Trajectory& t);

// Outcome of a full contact check at t.x.
struct ContactCheck {
  bool contact = false;
  int atom = 0;  // 1-based atom finally chosen (best), 0 without contact
};

// Distances to every atom, the smallest surface gap (ties to the later atom) and, on
// penetration, the chosen sphere; a_old is the acceleration at x0 for the refinement.
template <class Field>
ContactCheck fullCheck(Field& field, Trajectory& t, const Vec3& a_old);

// Halving search for the sub-step from x0 that ends in the shell [0.99999 R, R] of atom
// best (1-based). Returns true when it landed.
template <class Field>
bool refineContact(Field& field, Trajectory& t, int best, const Vec3& a_old);

// ---- contacts --------------------------------------------------------------------------

// Puts the probe on the surface of atom b (1-based) and draws its new velocity.
template <class Field>
void reflectAtContact(Field& field, Trajectory& t, int b);

// Momentum transfer of a contact shared by several atoms; m the work-row minimum, b the
// first atom attaining it.
void tieRule(Trajectory& t, double m, int b);

// Reduced re-emission speed: density c^3 exp(-c^2) on (0, 5), by rejection.
double sampleEmissionSpeed(emlrtCTX context, RngStream& stream);
// Speed of a diffusely re-emitted probe before the field correction (drawn from the
// trajectory's stream when random_C is 1).
double reemissionSpeed(const Trajectory& t);

// Cosine-law direction about the unit normal n from the draws r2 (azimuth) and r3 (polar).
Vec3 cosineLawDirection(const Vec3& n, double r2, double r3);
// Mirror image of the unit direction u at the unit normal n, normalised.
Vec3 mirrorDirection(const Vec3& u, const Vec3& n);

// ---- results ---------------------------------------------------------------------------

// What the work row of a flight that ended decides: one entry at the row's minimum m (NaN
// entries ignored) reflects at that atom; several, with the first entry not the sentinel,
// take the tie rule with m and the first atom attaining it; otherwise there was no contact.
enum class FlightOutcome { None, Reflect, Tie };
struct FlightDecision {
  FlightOutcome outcome = FlightOutcome::None;
  double m = 0.0;  // the minimum's bits as the scan in index order finds them
  int first = 0;   // 1-based index of the first entry equal to m, 0 when none
};
// From every one of the n entries (the reference).
FlightDecision decideFromRow(const double* work, int32_T n);
// The same decision from the entries written alone: every entry of the n not in written
// (ascending, distinct, each below n) is fill (not NaN).
FlightDecision decideFromWritten(const double* work, int32_T n, double fill, const int32_T* written,
                                 int n_written);

// Classification of the flight that just ended and what follows it. Returns false when the
// flight had no contact: the trajectory is over.
template <class Field>
bool afterFlight(Field& field, Trajectory& t);

// The trapped-probe rule (last flight the 800th) and the escape rule, in this order.
template <class Field>
void applyResultRules(Field& field, Trajectory& t);

// ---- one-charge shortcut (loop form only) ---------------------------------------------

OneChargeTest oneChargeTest(const TrajectoryShared& shared, const Vec3& x0, const Vec3& d0, double u);
// Reduced potential strength X = (Cq / rmin^4) / V2 at the closest approach rmin.
double closestApproachStrength(const TrajectoryShared& shared, const OneChargeTest& test);
// Deflection angle chi (radians) of the fit for X, and whether it bends towards the charge.
struct Deflection {
  double chi;
  bool towards_charge;
};
Deflection fittedDeflection(double X);
// The same fits with each power from powerOf (the reference of the one above, which asks
// std::pow only where its answer could change the fit).
Deflection fittedDeflectionPlain(double X);
// The fitted deflection of a missing probe as a momentum transfer.
void oneChargeResult(const TrajectoryShared& shared, const OneChargeTest& test, const Vec3& d0,
                     double speed_factor, double result_row[3]);
// Deflection angle (radians) fits of the reduced strength X at closest approach.
double deflectionPolyLow(double X);
double deflectionPolyMid(double X);
double deflectionPolyHigh(double X);

// sign: -1, 0 or +1, NaN for NaN.
inline double signOf(double v) {
  if (v > 0.0) return 1.0;
  if (v < 0.0) return -1.0;
  if (v == 0.0) return 0.0;
  return v;
}

// ---- the step ----------------------------------------------------------------------------

// Outside the domain box (metres); a NaN coordinate fails every comparison and so counts as
// inside.
inline bool outsideDomain(const double* bounds, const Vec3& x) {
  for (int k = 0; k < 3; ++k) {
    if (x[k] > bounds[2 * k + 1] || bounds[2 * k] > x[k]) return true;
  }
  return false;
}

// min(kMaxStep, max(kMinStep, dt)) with a NaN dt passed through.
inline double clampStep(double dt) {
  if (dt < kMinStep) dt = kMinStep;
  if (dt > kMaxStep) dt = kMaxStep;
  return dt;
}

// The motion of a step: x, a and v_end from x0, v, a and dt; returns the acceleration at x0.
template <class Field>
inline Vec3 stepMotion(Field& field, Trajectory& t) {
  Vec3 vh;
  for (int k = 0; k < 3; ++k) {
    vh[k] = Field::halfKick(t.a[k], t.dt, t.v[k]);
    t.x[k] = (vh[k] * t.dt) + t.x0[k];
  }
  const Vec3 a_old = t.a;
  t.a = field.accelAt(t.x);
  for (int k = 0; k < 3; ++k) t.v_end[k] = Field::halfKick(t.a[k], t.dt, vh[k]);
  return a_old;
}

// The motion of a step of two trajectories, their accelerations from one paired evaluation.
template <class Field>
inline void stepMotionPair(Field& field, Trajectory& ta, Trajectory& tb, Vec3& a_old_a, Vec3& a_old_b) {
  Vec3 vha, vhb;
  for (int k = 0; k < 3; ++k) {
    vha[k] = Field::halfKick(ta.a[k], ta.dt, ta.v[k]);
    ta.x[k] = (vha[k] * ta.dt) + ta.x0[k];
    vhb[k] = Field::halfKick(tb.a[k], tb.dt, tb.v[k]);
    tb.x[k] = (vhb[k] * tb.dt) + tb.x0[k];
  }
  a_old_a = ta.a;
  a_old_b = tb.a;
  field.accelAt2(ta.x, tb.x, ta.a, tb.a);
  for (int k = 0; k < 3; ++k) {
    ta.v_end[k] = Field::halfKick(ta.a[k], ta.dt, vha[k]);
    tb.v_end[k] = Field::halfKick(tb.a[k], tb.dt, vhb[k]);
  }
}

// The motion of a step of `count` trajectories (1 to 4) t[0..count), their accelerations from
// one four-point evaluation; the lanes beyond count evaluate t[0]'s point again, and what
// they give is dropped. a_old[j] receives t[j]'s acceleration before the step.
template <class Field>
inline void stepMotion4(Field& field, Trajectory* const t[], int count, Vec3 a_old[]) {
  Vec3 vh[4];
  Vec3 p[4] = {};  // count >= 1: the zeros never reach the field
  for (int j = 0; j < count; ++j) {
    Trajectory& tj = *t[j];
    for (int k = 0; k < 3; ++k) {
      vh[j][k] = Field::halfKick(tj.a[k], tj.dt, tj.v[k]);
      tj.x[k] = (vh[j][k] * tj.dt) + tj.x0[k];
    }
    a_old[j] = tj.a;
    p[j] = tj.x;
  }
  for (int j = count; j < 4; ++j) p[j] = p[0];
  Vec3 a[4];
  field.accelAt4(p, a);
  for (int j = 0; j < count; ++j) {
    Trajectory& tj = *t[j];
    tj.a = a[j];
    for (int k = 0; k < 3; ++k) tj.v_end[k] = Field::halfKick(tj.a[k], tj.dt, vh[j][k]);
  }
}

// The rest of the step after its motion: the contact check, the next time step, the exit,
// and the step accepted.
template <class Field>
inline FlightEnd stepTail(Field& field, Trajectory& t, const Vec3& a_old) {
  const TrajectoryShared& s = *t.shared;
  // Full check only once the probe may have covered the skin of the last gap.
  bool collided = false;
  const Vec3 moved_by{t.x[0] - t.xprev[0], t.x[1] - t.xprev[1], t.x[2] - t.xprev[2]};
  const double moved = std::sqrt(squaredLength(moved_by));
  if ((moved * 1e10) - (t.gap_dist - s.contact_radius->data()[t.near_atom - 1]) * t.skin_factor >= 0.0) {
    collided = fullCheck(field, t, a_old).contact;
    t.xprev = t.x;
  }

  double next_dt = (t.gap_dist * t.gap_dist) * t.step_scale;
  if (s.has_strong_charge) next_dt = field.reduceNearStrong(next_dt, t.x);

  if (outsideDomain(s.dom_bounds_m, t.x)) {
    t.dt = 1e-15;
    t.escaped = true;
    return FlightEnd::Exit;
  }
  if (collided) {
    t.dt = 1e-17;  // the first step of the next flight: a tiny step off the surface
    return FlightEnd::Contact;
  }
  t.dt = clampStep(next_dt);
  t.x0 = t.x;
  t.v = t.v_end;
  return ++t.step < kMaxSteps ? FlightEnd::InFlight : FlightEnd::StepLimit;
}

template <class Field>
inline FlightEnd flightStep(Field& field, Trajectory& t) {
  host::pollInterrupt(t.context);
  const Vec3 a_old = stepMotion(field, t);
  return stepTail(field, t, a_old);
}

// ---- one-charge steps in vector lanes ---------------------------------------------------

inline constexpr int kStepLanes = 4;      // lanes of a vector
inline constexpr int kMaxLaneGroups = 2;  // sets of four lanes stepped together
inline constexpr int kMaxLanes = kStepLanes * kMaxLaneGroups;

// Whether stepInLanes runs for these inputs on this CPU: AVX2 with fused multiply-add and the
// exact whole powers, one charge, no strong charge (the loop form's closed one-charge step).
bool stepLanesApply(const TrajectoryShared& shared);

// The step state of up to kMaxLanes trajectories, lane by lane ([k][l]: coordinate k of lane
// l). It stays in the lanes from event to event: a lane is written from its trajectory only
// when that trajectory's state changed outside the lanes (a full check, a new flight, a new
// trajectory), and read back only at its own events.
struct alignas(32) StepLanes {
  double x0[3][kMaxLanes], v[3][kMaxLanes], a[3][kMaxLanes], xprev[3][kMaxLanes];
  double dt[kMaxLanes];
  double skin[kMaxLanes];     // (gap_dist - radius of near_atom) skin_factor
  double next_dt[kMaxLanes];  // the time step after a plain step: clamped gap^2 step_scale
  // The lane's last step, taken but not accepted: end point, acceleration and velocity there.
  double x[3][kMaxLanes], a_new[3][kMaxLanes], v_end[3][kMaxLanes];
  int step[kMaxLanes];
};

// Lane l takes t's state between steps.
void loadLane(StepLanes& lanes, int l, const Trajectory& t);
// t takes lane l's event step as stepMotion leaves it (x0, v, dt, the step count, and the
// step's x, a and v_end); a_old receives the acceleration at x0. stepTail finishes the step.
void storeLane(const StepLanes& lanes, int l, Trajectory& t, Vec3& a_old);

// Steps the lanes of `groups` sets of four (1 or kMaxLaneGroups; live: the bit of each lane
// that holds a trajectory, at least one; all of one phase, loop form, stepLanesApply), each
// lane with exactly the operations of its flightStep, until a step at which some live lane
// does not take a plain step: a full contact check, an exit, the step limit. Returns those
// lanes (their bits), each left with that step taken but not accepted (storeLane then
// stepTail); every other lane has accepted it, as stepTail would.
unsigned stepInLanes(emlrtCTX context, const TrajectoryShared& shared, StepLanes& lanes, int groups,
                     unsigned live);

}  // namespace qt::traj
