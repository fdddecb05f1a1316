// Physical constants, buffer-gas presets and the mapping of a physical problem (ion, gas,
// temperature, pressure, model settings) onto the 27 kernel inputs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "physical/inputs.h"

namespace qt::physical {

// SI 2019 exact values, CODATA 2018 for the measured ones.
inline constexpr double kElementaryCharge = 1.602176634e-19;  // C
inline constexpr double kBoltzmann = 1.380649e-23;            // J/K
inline constexpr double kVacuumPermittivity = 8.8541878128e-12;  // F/m, CODATA 2018
inline constexpr double kAtomicMassUnit = 1.66053906660e-27;  // kg, CODATA 2018
inline constexpr double kPi = 3.141592653589793;
// Standard conditions of the reduced mobility K0.
inline constexpr double kStandardTemperature = 273.15;  // K
inline constexpr double kStandardPressure = 101325.0;   // Pa

// Defaults of the settings that decide accuracy and cost (docs/convergence.md).
// Per rotation: the variance of the mean over B trajectories is (n sigma_o^2 + sigma_t^2) / B,
// the trajectory noise sigma_t is 4-6 x CCS for every ion measured and the orientation spread
// sigma_o at most 6 % of it, so a small n costs few trajectories more than the least possible
// while the set-up of each call (a few to 17 trajectories' worth) stays a few per cent.
inline constexpr double kDefaultTrajectories = 500;
inline constexpr double kDefaultRotations = 200;
inline constexpr double kDefaultLaunchEnergy = 1e-3;  // kT at the launch surface
inline constexpr double kDefaultDeltatenhance = 160;
inline constexpr double kDefaultMultiplier = 800;

// The ranges validateSettings accepts: physically meaningful values with room to spare, inside
// which the kernel's arithmetic stays far from overflow and underflow.
inline constexpr double kTemperatureRange[2] = {1.0, 10000.0};  // K
inline constexpr double kPressureRange[2] = {1e-3, 1e8};        // Pa
inline constexpr double kGasMassRange[2] = {1.0, 1000.0};       // u
inline constexpr double kMaxPolarizability = 100.0;             // A^3
inline constexpr double kMaxProbeRadius = 10.0;                 // A
inline constexpr double kMaxCharge = 300.0;                     // |e|
inline constexpr double kIonMassRange[2] = {1.0, 1e40};  // u; a huge mass stands for an infinitely heavy ion
inline constexpr double kMaxTrajectories = 715827882;           // per rotation
inline constexpr double kLaunchEnergyRange[2] = {1e-6, 1.0};    // kT
inline constexpr double kDeltatenhanceRange[2] = {1.0, 1e5};
inline constexpr double kMaxBoxdomain = 1e4;                    // A
inline constexpr double kMaxKappa = 1e-30;                      // m^4
inline constexpr double kVcRange[2] = {1.0, 1e5};               // m/s

struct GasPreset {
  const char* name;
  double mass;            // u
  double polarizability;  // angstrom^3 (polarizability volume)
  double probeRadius;     // angstrom, added to every atom radius
  const char* source;
};

// N2, He, Ar, CO2 (see docs/cli.md for the sources); matched ignoring letter case.
const GasPreset* findGas(const std::string& name);
const std::vector<GasPreset>& gasPresets();

// What a user states about a calculation; unset optionals take the documented defaults.
struct PhysicalSettings {
  // gas
  std::string gas = "N2";
  std::optional<double> gasMass;         // u
  std::optional<double> polarizability;  // angstrom^3
  std::optional<double> probeRadius;     // angstrom
  double temperature = 298.15;           // K
  double pressure = 101325.0;            // Pa
  // ion
  std::optional<double> charge;   // elementary charges
  std::optional<double> ionMass;  // u
  // sampling
  std::optional<double> trajectories;  // per rotation
  std::optional<double> rotations;
  bool axes = false;  // three axis orientations (RezuvoVE = 0)
  double seed = 1;
  // contact model
  double diffuseFraction = 1.0;  // a
  bool cosineLaw = true;         // diffusive = 1 (else mirror direction, 0)
  std::string reemission = "thermal";  // thermal | fixed | incident
  // accuracy
  double launchEnergy = kDefaultLaunchEnergy;  // kT fraction at the launch surface
  double deltatenhance = kDefaultDeltatenhance;
  double multiplier = kDefaultMultiplier;
  std::optional<double> boxdomain;  // angstrom, replaces the launch-energy rule
  std::optional<double> kappa;      // m^4, replaces the launch-energy rule
  std::optional<double> vc;         // m/s
};

// Derived physical quantities, reported with the results.
struct GasState {
  double mass;            // kg
  double polarizability;  // angstrom^3
  double probeRadius;     // angstrom
  double numberDensity;   // m^-3
  double massDensity;     // kg/m^3
  double standardDensityRatio;  // N / N0, to turn K into K0
};

// Gas mass, density and the other derived values; throws qt::io::InputError when a value
// is out of its range (an unknown gas, a temperature or pressure that is not positive, ...).
GasState gasState(const PhysicalSettings& settings);

// Seed of rotation r (1-based) when every rotation is a call of its own: the user's seed
// for the first, then a well-mixed whole number in [1, 4294967295] (the generator's seed
// range) that depends on the seed and r, so that rotations are independent samples.
double rotationSeed(double seed, int rotation);

// Checks every setting (ranges, whole counts); throws qt::io::InputError naming the option.
void validateSettings(const PhysicalSettings& settings);

// The 27 inputs for an ion given as its atom table (x, y, z, radius[, charge] rows), total
// charge and mass (kg). Throws qt::io::InputError on settings that make no physical sense.
KernelInputs physicalInputs(const PhysicalSettings& settings, const AtomTable& atoms, double totalCharge,
                            double ionMassKg);

}  // namespace qt::physical
