#include "physical/physics.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "io/input_error.h"

namespace qt::physical {
namespace {

// Masses from the IUPAC/CIAAW standard atomic weights (N 14.007, He 4.002602, C 12.011,
// O 15.999; argon of atmospheric origin 39.948). Polarizability volumes from T. M. Miller,
// "Atomic and molecular polarizabilities", CRC Handbook of Chemistry and Physics. Probe
// radii: half the kinetic diameter of D. W. Breck, Zeolite Molecular Sieves (Wiley 1974):
// He 2.60, N2 3.64, Ar 3.40, CO2 3.30 angstrom. The probe radius is a modelling choice, not
// a measured constant; 0 makes the contact radius the atom radius.
const std::vector<GasPreset> kGases = {
    {"N2", 28.014, 1.7403, 1.82, "mass CIAAW; polarizability CRC (Miller); radius Breck kinetic diameter / 2"},
    {"He", 4.002602, 0.2050, 1.30, "mass CIAAW; polarizability CRC (Miller); radius Breck kinetic diameter / 2"},
    {"Ar", 39.948, 1.6411, 1.70, "mass CIAAW; polarizability CRC (Miller); radius Breck kinetic diameter / 2"},
    {"CO2", 44.009, 2.911, 1.65, "mass CIAAW; polarizability CRC (Miller); radius Breck kinetic diameter / 2"},
};

bool sameName(const std::string& a, const char* b) {
  const std::string other(b);
  if (a.size() != other.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(other[i]))) return false;
  }
  return true;
}

std::string show(double value) {
  std::ostringstream out;
  out.precision(10);
  out << value;
  return out.str();
}

[[noreturn]] void refuse(const char* option, double value, const char* need) {
  throw io::InputError(std::string(option) + ": " + show(value) + " " + need);
}

void positive(const char* option, double value) {
  if (!(value > 0.0) || !std::isfinite(value)) refuse(option, value, "must be a positive number");
}

void nonNegative(const char* option, double value) {
  if (!(value >= 0.0) || !std::isfinite(value)) refuse(option, value, "must be a number >= 0");
}

void wholeCount(const char* option, double value, double largest = 2147483647.0) {
  if (!(value >= 1.0 && value <= largest)) {
    refuse(option, value, ("must be a whole number from 1 to " + show(largest)).c_str());
  }
  if (std::trunc(value) != value) refuse(option, value, "is not a whole number");
}

// The physically meaningful range of a setting: beyond it the kernel's arithmetic leaves the
// range where its results mean anything (cross sections of 1e95 or inf).
void within(const char* option, double value, double lowest, double highest, const char* unit) {
  if (!(value >= lowest && value <= highest)) {
    refuse(option, value, ("must lie in [" + show(lowest) + ", " + show(highest) + "]" + (*unit != '\0' ? " " : "") + unit).c_str());
  }
}

}  // namespace

const std::vector<GasPreset>& gasPresets() { return kGases; }

double rotationSeed(double seed, int rotation) {
  if (rotation <= 1) return seed;
  // splitmix64 finaliser over (seed, rotation).
  std::uint64_t x = (static_cast<std::uint64_t>(seed) << 32) ^ static_cast<std::uint64_t>(rotation);
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<double>(1 + x % 4294967295ull);
}

const GasPreset* findGas(const std::string& name) {
  for (const GasPreset& gas : kGases) {
    if (sameName(name, gas.name)) return &gas;
  }
  return nullptr;
}

void validateSettings(const PhysicalSettings& s) {
  if (findGas(s.gas) == nullptr) throw io::InputError("--gas: unknown gas '" + s.gas + "' (N2, He, Ar or CO2)");
  // The sign first (the plainer message), then the range.
  if (s.gasMass) {
    positive("--gas-mass", *s.gasMass);
    within("--gas-mass", *s.gasMass, kGasMassRange[0], kGasMassRange[1], "u");
  }
  if (s.polarizability) {
    nonNegative("--polarizability", *s.polarizability);
    within("--polarizability", *s.polarizability, 0.0, kMaxPolarizability, "A^3");
  }
  if (s.probeRadius) {
    nonNegative("--probe-radius", *s.probeRadius);
    within("--probe-radius", *s.probeRadius, 0.0, kMaxProbeRadius, "A");
  }
  positive("--temperature", s.temperature);
  within("--temperature", s.temperature, kTemperatureRange[0], kTemperatureRange[1], "K");
  positive("--pressure", s.pressure);
  within("--pressure", s.pressure, kPressureRange[0], kPressureRange[1], "Pa");
  if (s.charge && (!std::isfinite(*s.charge) || *s.charge == 0.0)) refuse("--charge", *s.charge, "must be a non-zero number");
  if (s.charge) within("--charge", *s.charge, -kMaxCharge, kMaxCharge, "e");
  if (s.ionMass) {
    positive("--ion-mass", *s.ionMass);
    within("--ion-mass", *s.ionMass, kIonMassRange[0], kIonMassRange[1], "u");
  }
  // The kernel holds a rotation's results as trajectories x 3 in 32-bit counts.
  if (s.trajectories) wholeCount("--trajectories", *s.trajectories, kMaxTrajectories);
  if (s.rotations) wholeCount("--rotations", *s.rotations);
  if (s.axes && s.rotations && *s.rotations != 3.0) refuse("--rotations", *s.rotations, "must be 3 with --axes");
  if (!(s.seed >= 0.0 && s.seed <= 4294967295.0) || std::trunc(s.seed) != s.seed) {
    refuse("--seed", s.seed, "must be a whole number from 0 to 4294967295");
  }
  if (!(s.diffuseFraction >= 0.0 && s.diffuseFraction <= 1.0)) refuse("--diffuse-fraction", s.diffuseFraction, "must lie in [0, 1]");
  if (s.reemission != "thermal" && s.reemission != "fixed" && s.reemission != "incident") {
    throw io::InputError("--reemission: '" + s.reemission + "' must be thermal, fixed or incident");
  }
  positive("--launch-energy", s.launchEnergy);
  within("--launch-energy", s.launchEnergy, kLaunchEnergyRange[0], kLaunchEnergyRange[1], "kT");
  positive("--deltatenhance", s.deltatenhance);
  within("--deltatenhance", s.deltatenhance, kDeltatenhanceRange[0], kDeltatenhanceRange[1], "");
  wholeCount("--multiplier", s.multiplier);
  if (s.boxdomain) {
    nonNegative("--boxdomain", *s.boxdomain);
    within("--boxdomain", *s.boxdomain, 0.0, kMaxBoxdomain, "A");
  }
  if (s.kappa) {
    nonNegative("--kappa", *s.kappa);
    within("--kappa", *s.kappa, 0.0, kMaxKappa, "m^4");
  }
  if (s.vc) {
    positive("--vc", *s.vc);
    within("--vc", *s.vc, kVcRange[0], kVcRange[1], "m/s");
  }
}

GasState gasState(const PhysicalSettings& s) {
  validateSettings(s);
  const GasPreset& preset = *findGas(s.gas);
  GasState g{};
  g.mass = s.gasMass.value_or(preset.mass) * kAtomicMassUnit;
  g.polarizability = s.polarizability.value_or(preset.polarizability);
  g.probeRadius = s.probeRadius.value_or(preset.probeRadius);
  g.numberDensity = s.pressure / (kBoltzmann * s.temperature);
  g.massDensity = g.numberDensity * g.mass;
  const double standardDensity = kStandardPressure / (kBoltzmann * kStandardTemperature);
  g.standardDensityRatio = g.numberDensity / standardDensity;
  return g;
}

KernelInputs physicalInputs(const PhysicalSettings& s, const AtomTable& atoms, double totalCharge, double ionMassKg) {
  const GasState g = gasState(s);
  if (!std::isfinite(totalCharge) || totalCharge == 0.0) {
    throw io::InputError("the ion's total charge is " + show(totalCharge) + ": it must be a non-zero number (give --charge)");
  }
  // An unknown ion mass is passed as +inf: the cross section does not depend on it.
  if (!(ionMassKg > 0.0)) throw io::InputError("the ion mass must be a positive number");
  const double kT = kBoltzmann * s.temperature;
  const double alpha = g.polarizability * 1e-30;  // m^3
  const double e2 = kElementaryCharge * kElementaryCharge;

  KernelInputs in;
  in.atoms = atoms;
  in[Force_const] = alpha * e2 / (2.0 * kPi * kVacuumPermittivity * g.mass);
  in[v_c_t] = std::sqrt(2.0 * kT / g.mass);
  in[v_c] = s.vc.value_or(std::sqrt(8.0 * kT / (kPi * g.mass)));
  // Mean speed of molecules effusing from a wall at the gas temperature.
  const double effusionSpeed = 3.0 * std::sqrt(kPi) / 4.0 * in[v_c_t];
  in[v_c2] = s.reemission == "incident" ? 0.0 : effusionSpeed;
  in[random_C] = s.reemission == "thermal" ? 1.0 : 0.0;
  in[diffusive] = s.cosineLaw ? 1.0 : 0.0;
  in[a] = s.diffuseFraction;
  in[v_c_return] = in[v_c];

  // Polarization energy over kT at distance d (angstrom) from a charge q is
  // kappa * q^2 * 1e40 / d^4; the launch surface goes where it has fallen to launchEnergy.
  const double physicalKappa = alpha * e2 / (8.0 * kPi * kVacuumPermittivity * kT);
  const double searchThreshold = 0.005;  // the kernel's push-out search stops at this level
  in[Kappa] = s.kappa.value_or(physicalKappa * (searchThreshold / s.launchEnergy));
  if (s.boxdomain) {
    in[boxdomain] = *s.boxdomain;
  } else {
    double reach = std::pow(physicalKappa * totalCharge * totalCharge * 1e40 / s.launchEnergy, 0.25);
    // 1 selects the kernel's fixed one-unit widening; a computed margin never means that.
    if (reach == 1.0) reach = std::nextafter(1.0, 2.0);
    in[boxdomain] = reach;
  }

  in[deltatenhance] = s.deltatenhance;
  in[multiplier] = s.multiplier;
  in[U_vel] = 0.0;
  in[z] = totalCharge;
  in[e] = kElementaryCharge;
  in[m_w] = ionMassKg;
  in[Kb] = kBoltzmann;
  in[T0] = s.temperature;
  in[N_total] = s.trajectories.value_or(kDefaultTrajectories);
  in[rho_g] = g.massDensity;
  in[n_rotations] = s.axes ? 3.0 : s.rotations.value_or(kDefaultRotations);
  in[m_gas] = g.mass;
  in[Number_atoms] = atoms.rows;
  in[r_probe] = g.probeRadius;
  in[seedn] = s.seed;
  in[RezuvoVE] = s.axes ? 0.0 : 1.0;
  return in;
}

}  // namespace qt::physical
