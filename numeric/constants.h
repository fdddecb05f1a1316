// The fixed numbers of the kernel's physics, each with the reason for its value. They are part
// of the results: a different value, even by one ulp, changes the bits of every calculation.
#pragma once

namespace qt {

// Pi rounded to the nearest double; every angle, area and cross-section formula uses it.
inline constexpr double kPi = 3.141592653589793;

// Contact depth (Å) of an atom the probe has not entered, and every entry of the sentinel
// rows: far beyond any depth a step can reach, so an entry below it marks a contact.
inline constexpr double kSentinel = 1000.0;

// dt_base = (1e-10 / v_c) / 400: the first step, taken before any gap is known, is the time
// v_c needs for 1/400 Å, too short to step over a contact before the first check.
inline constexpr double kTimeScaleDivisor = 400.0;

// The accepted time step (s) lies in [kMinStep, kMaxStep]. The step grows with the squared
// gap: the floor (below 1e-3 Å at thermal speeds) keeps a probe at a surface moving, the cap
// (about 1 Å at thermal speeds) keeps the far field integrated and the skin test meaningful.
inline constexpr double kMinStep = 1e-16;
inline constexpr double kMaxStep = 2e-13;

// The full contact check is skipped while the probe has moved less than this fraction of its
// last surface gap: no atom is nearer than the gap, and the margin covers the path's bending.
inline constexpr double kFirstSkin = 0.9;
// From the second flight on the probe leaves a surface, where gaps change fastest: a tighter
// margin (one ulp above 0.6, the value the results are defined with).
inline constexpr double kLaterSkin = 0.6000000000000001;

// (4.7 Å)^2. Within 4.7 Å of a strong charge (|q| > 1.5), the shell of a probe touching the
// charged atom, the polarization force (q^2 / r^5) outgrows the gap-based step, which is cut.
inline constexpr double kNearStrongChargeSq = 22.09;

// A trajectory whose last flight is the 800th counts as trapped (still bound to the ion after
// 799 contacts): its momentum transfer is the turn of its velocity alone, at the start speed.
inline constexpr double kTrappedFlight = 800.0;

}  // namespace qt
