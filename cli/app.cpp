/*
 * Turns one command line into a printed report and an exit code. runApp passes a batch on to
 * runBatch and sends the rest to runRaw or runPhysical; the latter parses the options, settles the
 * model, reads or builds the structure, prepares an ion for each selected coordinate set and then
 * computes them one after another. Option values must be copied, completed and checked in that
 * order before the model is applied to them. Failures below the option stage travel as exceptions
 * to runApp, which prints them and picks the code. Two atomic flags link this code with the Ctrl-C
 * handler, and report text is collected in full before it is written.
 */
#include "cli/app.h"

#include <omp.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string_view>

#include "cli/batch.h"
#include "cli/shared_rotations.h"
#include "physical/calculation.h"
#include "physical/ion.h"
#include "physical/kernel_call.h"
#include "physical/model.h"
#include "physical/physics.h"
#include "cli/plot.h"
#include "cli/raw.h"
#include "physical/results.h"
#include "physical/rotations.h"
#include "io/input_error.h"
#include "io/smiles.h"
#include "io/structure.h"

namespace qt::cli {
namespace {

using namespace qt::physical;

// Set by the program's Ctrl-C handler (requestStop); polled where the kernel cannot see it.
std::atomic<bool> stopRequested{false};
// Relaxed order is enough because the flag announces no other data; a polling loop needs only to
// see it set at some point.
bool interruptRequested() { return stopRequested.load(std::memory_order_relaxed); }
// Set while conformers are built (stopEndsAtOnce).
std::atomic<bool> endAtOnce{false};

// Names the sets for an error message: kind "model" with sets 3 and 7 gives "models 3, 7". After
// ten numbers the list ends in ", ...", which keeps the message short for long trajectories.
std::string setNumbers(const io::Structure& structure) {
  std::string text = structure.setKind + "s";
  for (std::size_t i = 0; i < structure.sets.size() && i < 10; ++i) text += (i == 0 ? " " : ", ") + std::to_string(structure.sets[i].number);
  if (structure.sets.size() > 10) text += ", ...";
  return text;
}

// Raised for a failure that has already been described; carries the exit code.
struct Stop {
  // Returned by runApp as the program's exit code, after it has printed the message behind the
  // program's name.
  int code;
  std::string message;
};

// The pattern must take exactly one double, and text beyond 63 characters is cut. For example
// "%.3f u" with 18.0106 gives "18.011 u".
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

// ---- numbers as written -----------------------------------------------------------------
// Decimal notation only ([sign] digits [. digits] [e [sign] digits], blanks around): the C
// conversions would also take hexadecimal ("0x10" as 16), "inf" and "nan".
bool isDecimalNumber(const std::string& text) {
  // The cast is needed because isdigit is undefined for negative char values, which bytes above
  // 127 are where char is signed. The range test lets callers ask about any position.
  const auto digit = [&text](std::size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
  std::size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') ++i;
  while (n > i && text[n - 1] == ' ') --n;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "+"
  // fail for having none.
  std::size_t digits = 0;
  for (; i < n && digit(i); ++i) ++digits;
  if (i < n && text[i] == '.') {
    for (++i; i < n && digit(i); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs digits of its own: "1e5" and "1e-5" pass, "1e" and "1e+" do not.
    std::size_t exponent = 0;
    for (; i < n && digit(i); ++i) ++exponent;
    if (exponent == 0) return false;
  }
  // Whatever stopped the scan early is foreign text. "12 3" stops at the inner blank with i = 2
  // and n = 4 and is refused, while blanks at the ends were already cut off by n and i.
  return i == n;
}

// Every numeric option takes decimal numbers only; text that is no number at all is left to
// the option's own conversion error.
void requireDecimalNumbers(CLI::App& app) {
  // A CLI11 validator reports success with an empty string and failure with a message, hence the
  // two kinds of return below.
  const CLI::Validator decimal(
      [](std::string& text) {
        if (isDecimalNumber(text)) return std::string();
        char* end = nullptr;
        std::strtod(text.c_str(), &end);
        // Refuses only what strtod reads to the last character. "0x10" is read whole as 16 and
        // gets the message here; "abc" is not read at all, so an empty string lets it through to
        // the conversion error.
        const bool readAsNumber = end != text.c_str() && *end == '\0';
        return readAsNumber ? "'" + text + "' is not a decimal number" : std::string();
      },
      "", "decimal number");
  for (const char* name : {"--set", "--charge", "--ion-mass", "--gas-mass", "--polarizability", "--probe-radius",
                           "--temperature", "--trajectories", "--rotations", "--seed", "--threads", "--diffuse-fraction",
                           "--launch-energy", "--deltatenhance", "--multiplier", "--boxdomain", "--kappa", "--vc"}) {
    app.get_option(name)->check(decimal);
  }
}

// ---- pressure with an optional unit ----------------------------------------------------
double parsePressure(const std::string& text) {
  // stod reads the longest number at the front and sets end to the first character after it, where
  // the unit begins. "1.5 mbar" gives value 1.5 and end 3; the unit becomes "mbar" with factor
  // 100, so 150 Pa is returned.
  std::size_t end = 0;
  double value = 0.0;
  const std::string notAPressure =
      "--pressure: '" + text + "' is not a pressure (a decimal number with an optional unit Pa, kPa, hPa, mbar, bar, Torr, atm)";
  try {
    value = std::stod(text, &end);
  } catch (const std::exception&) {
    // Covers both exceptions of stod: no number at the front, and a number outside the range of
    // double.
    throw io::InputError(notAPressure);
  }
  // stod has the same leniency as strtod, so the part it consumed is tested again: "0x10 Pa" would
  // otherwise be taken as 16 Pa.
  if (!isDecimalNumber(text.substr(0, end))) throw io::InputError(notAPressure);
  std::string unit = text.substr(end);
  while (!unit.empty() && unit.front() == ' ') unit.erase(unit.begin());
  // Units are compared in lower case, so "mbar", "MBAR" and "mBar" are one unit. The table below
  // must therefore hold lower-case names.
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Factors to pascal. The empty name makes a bare number a value in Pa, and 760 Torr come out as
  // 101325 Pa, one atmosphere.
  const std::pair<const char*, double> units[] = {{"", 1.0},        {"pa", 1.0},     {"kpa", 1e3},
                                                  {"hpa", 100.0},   {"mbar", 100.0}, {"bar", 1e5},
                                                  {"torr", 101325.0 / 760.0},        {"atm", 101325.0}};
  for (const auto& [name, factor] : units) {
    if (unit == name) return value * factor;
  }
  throw io::InputError("--pressure: unknown unit '" + unit + "' (Pa, kPa, hPa, mbar, bar, Torr, atm)");
}

// ---- options -----------------------------------------------------------------------------
// The request (physical/calculation.h) and how the program reads and prints it.
struct Options : Request {
  // Once an ion has been built from SMILES this holds the SMILES and the adduct instead, as a
  // label for the report; it is not a path then.
  std::string file;
  std::string format;
  int set = 0;  // as the file numbers its sets; 0: every set
  // Structures as users have them (readers, charges).
  std::string assembly;
  // Stays empty unless --charge-state was given, which the contradiction checks rely on. The plain
  // int below is only where the parser writes.
  std::optional<int> chargeState;
  int chargeStateValue = 0;
  // The adduct has a default, so its text cannot tell whether the user gave one;
  // checkChargeOptions asks the parser for that.
  std::string smiles, adduct = "[M+H]+";
  int conformers = io::kConformerCount;
  // Kept as text because a unit may follow the number; finishOptions turns it into pascal.
  std::string pressure = "101325";
  bool noPolarization = false;
  bool listModels = false;
  std::string reflectionValue, reemissionValue;  // as read, before knowing whether given
  bool perRotation = false;
  std::string plotFile;
  bool json = false;
  bool quiet = false;
  // Empty means not given. It is text because a percentage and an area are both accepted.
  std::string targetErrorText;  // --target-error as given
};

// Doubles whose presence matters are read into these and copied into optionals afterwards.
struct OptionalValues {
  // A 0 here may be a value the user typed or just the initial one, so these fields are read only
  // after the parser confirms that the option occurred.
  double charge = 0, ionMass = 0, gasMass = 0, polarizability = 0, probeRadius = 0;
  double trajectories = 0, rotations = 0, boxdomain = 0, kappa = 0, vc = 0;
  double diffuseFraction = 0, launchEnergy = 0, deltatenhance = 0;
};

// Structures and charges as users have them: mmCIF assemblies, the charge rules.
void describeChargeOptions(CLI::App& app, Options& o) {
  // The same group name is used in describeOptions, which makes the help show both lots of options
  // under one heading.
  const char* ion = "Ion";
  app.add_option("--assembly", o.assembly, "mmCIF: build this biological assembly (e.g. 1) instead of the asymmetric unit")->group(ion);
  app.add_option("--charge-state", o.chargeStateValue, "Charge state z: z protons placed by --charge-placement (the file's charges are not used)")
      ->group(ion);
  app.add_option("--charge-placement", o.ion.chargePlacement, "Where --charge-state puts its protons: basic (exposed Lys, Arg, His, N-termini)")
      ->default_str("basic")->group(ion);
  app.add_flag("--charge-at-centroid", o.ion.noCharges, "The whole charge at the centroid (same as --no-charges)")->group(ion);
  app.add_flag("--rescale-charges", o.ion.rescaleCharges, "Partial charges whose sum differs from --charge: spread the difference over the charged atoms")
      ->group(ion);
  const char* smiles = "Ion from SMILES (instead of ION_FILE; see docs/cli.md, SMILES)";
  app.add_option("--smiles", o.smiles, "Build the ion from this SMILES: ETKDGv3 conformers, MMFF94-minimised, the CCS of each")->group(smiles);
  app.add_option("--adduct", o.adduct, "Ion of the molecule: [M+H]+, [M+Na]+, [M]+ or [M-H]-")->default_str("[M+H]+")->group(smiles);
  app.add_option("--conformers", o.conformers, "Conformers embedded (the calibrated rule: 100)")
      ->default_str(std::to_string(io::kConformerCount))->group(smiles);
}

// Goes by the parser's counts where a default value hides whether an option was given. chargeState
// is set first because later checks consult it. Throws io::InputError, which runPhysical reports
// as a usage error.
void checkChargeOptions(const CLI::App& app, Options& o) {
  if (app.count("--charge-state") > 0) {
    if (o.chargeStateValue <= 0) throw io::InputError("--charge-state: " + std::to_string(o.chargeStateValue) + " must be a positive whole number (protons placed)");
    o.chargeState = o.chargeStateValue;
    o.ion.chargeState = o.chargeStateValue;
  }
  // default_str shapes only the help text and stores nothing, so the default value itself is
  // filled in here.
  if (o.ion.chargePlacement.empty()) o.ion.chargePlacement = "basic";
  if (o.ion.chargePlacement != "basic") throw io::InputError("--charge-placement: '" + o.ion.chargePlacement + "' must be basic");
  if (app.count("--charge-placement") > 0 && !o.chargeState) throw io::InputError("--charge-placement: needs --charge-state Z");
  if (o.ion.rescaleCharges && o.chargeState) throw io::InputError("--rescale-charges: contradicts --charge-state");
  // Without a stated total there would be no sum to which the partial charges could be scaled.
  if (o.ion.rescaleCharges && app.count("--charge") == 0) throw io::InputError("--rescale-charges: needs --charge Z, the total to reach");
  // Together with the next line this demands exactly one source for the ion. The parser cannot
  // mark ION_FILE as required, because --smiles takes its place.
  if (o.file.empty() && o.smiles.empty()) throw io::InputError("ION_FILE is required (a structure file), or --smiles SMILES");
  if (!o.file.empty() && !o.smiles.empty()) throw io::InputError("--smiles: contradicts ION_FILE (give one of them)");
  if (app.count("--adduct") > 0 && o.smiles.empty()) throw io::InputError("--adduct: needs --smiles");
  if (o.conformers < 1 || o.conformers > 10000) throw io::InputError("--conformers: " + std::to_string(o.conformers) + " must lie in [1, 10000]");
  // A SMILES ion gets its charge from the adduct, so a second rule for placing protons would
  // compete with it.
  if (!o.smiles.empty() && o.chargeState) throw io::InputError("--charge-state: places protons on proteins, not on a SMILES ion (use --adduct)");
}

// Binds each option to a field of o or v by reference, so both must outlive the parser. Nothing is
// read yet: physicalValueOptions calls this just to learn the names, and runPhysical goes on to
// parse.
void describeOptions(CLI::App& app, Options& o, OptionalValues& v) {
  app.description(
      "Collision cross section (CCS) and mobility of an ion in a buffer gas, by Monte Carlo trajectories.\n"
      "  quintarel ION_FILE [options]   physical calculation from a structure file\n"
      "  quintarel raw CASE.json        the 27 kernel inputs by name in, the 16 results out (JSON)\n"
      "  quintarel batch INPUT... --output DIR   many structures, each with its own seed (batch --help)");
  app.get_formatter()->column_width(34);
  // CLI11 copies these defaults into options as they are added, so this has to come before the
  // first add_option.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a repeated option: the last wins
  app.set_version_flag("--version", std::string("quintarel ") + kVersion);
  app.add_option("ION_FILE", o.file,
                 "Structure file: .xyz, .pdb/.ent, .cif/.mmcif, .pqr, .sdf/.sd/.mol, .mol2, .mfj, or a table .table/.txt/.dat");

  const char* ion = "Ion";
  app.add_option("-f,--format", o.format, "File format, overriding the extension: xyz, pdb, cif, pqr, sdf, mol2, mfj, table")->group(ion);
  app.add_option("--set,--frame", o.set, "Coordinate set (model, frame, molecule, conformer) as the file numbers it; default: every set")
      ->group(ion);
  app.add_option("-z,--charge", v.charge, "Total charge in e (default: the sum of the file's partial or formal charges)")->group(ion);
  app.add_flag("--no-charges", o.ion.noCharges, "Ignore the file's charges: the whole charge sits at the centroid")->group(ion);
  describeChargeOptions(app, o);
  app.add_option("--ion-mass", v.ionMass, "Ion mass in u (default: from the elements' standard atomic weights)")->group(ion);
  app.add_flag("--partial-charges", o.partialCharges, "Keep the file's partial charges under a model that puts the charge at the centroid")
      ->group(ion);
  app.add_option("--radii", o.radiiFile, "Radius table (lines 'Element radius_in_A') replacing the model's element radii")->group(ion);
  app.add_flag("--element-radii", o.ion.elementRadii, "Use element radii even where the file gives radii (pqr)")->group(ion);
  app.add_flag("--file-radii", o.fileRadii, "Use the file's radii (pqr) under a calibrated model, which otherwise takes element radii")
      ->group(ion);

  const char* model = "Model (see docs/cli.md, Models)";
  app.add_option("--model", o.modelName, "Model by name or JSON file (default: the calibrated model of the gas, else 'elements')")
      ->group(model);
  // CLI11 treats Success as an end with exit code 0. The handler in runPhysical then finds
  // listModels set and prints the table where it would otherwise print the help.
  app.add_flag_callback("--list-models", [&o] {
       o.listModels = true;
       throw CLI::Success();  // before the check for ION_FILE
     }, "List the embedded models and exit")
      ->group(model);

  const char* gas = "Gas";
  app.add_option("-g,--gas", o.physics.gas, "Buffer gas preset: N2, He, Ar, CO2")->default_str("N2")->group(gas);
  app.add_option("--gas-mass", v.gasMass, "Gas molecule mass in u (replaces the preset's)")->group(gas);
  app.add_option("--polarizability", v.polarizability, "Gas polarizability volume in A^3 (replaces the preset's)")->group(gas);
  app.add_flag("--no-polarization", o.noPolarization, "No ion-induced dipole interaction (polarizability 0)")->group(gas);
  app.add_option("--probe-radius", v.probeRadius, "Gas molecule radius in A added to every atom radius (replaces the model's; 0 allowed)")->group(gas);
  app.add_option("-T,--temperature", o.physics.temperature, "Gas temperature in K")->default_str("298.15")->group(gas);
  app.add_option("-p,--pressure", o.pressure, "Gas pressure: number with optional unit Pa (default), kPa, hPa, mbar, bar, Torr, atm")
      ->default_str("101325")->group(gas);

  const char* sampling = "Sampling";
  app.add_option("-n,--trajectories", v.trajectories, "Trajectories per rotation")
      ->default_str(format("%.0f", kDefaultTrajectories))->group(sampling);
  app.add_option("-r,--rotations", v.rotations, "Number of random orientations (a fixed count instead of --target-error)")
      ->group(sampling);
  // Read as text and interpreted in finishOptions, since "0.5%" is no number for the parser.
  app.add_option("--target-error", o.targetErrorText,
                 "Add rotations until the CCS's standard error is at most this: a percentage (0.5%) or A^2 (1.2); "
                 "default 0.5% unless --rotations or --axes is given")
      ->group(sampling);
  app.add_option("--max-rotations", o.maxRotations, "Most rotations --target-error runs (reported when reached)")
      ->default_str(std::to_string(kTargetMaxRotations))->group(sampling);
  app.add_flag("--axes", o.physics.axes, "Three orientations along the table's axes instead of random ones (eigenvalue statistics)")->group(sampling);
  app.add_option("-s,--seed", o.physics.seed, "Seed of the random generator (same seed, same result on any thread count)")
      ->default_str("1")->group(sampling);
  app.add_option("-j,--threads", o.threads, "Threads (default: OpenMP's choice, OMP_NUM_THREADS)")->group(sampling);

  const char* contact = "Contact model";
  // The options shown with the default "model's" stay unset when absent, which leaves the choice
  // to the model and not to the zeros in OptionalValues.
  app.add_option("-a,--diffuse-fraction", v.diffuseFraction, "Fraction of diffuse contacts; the others are specular")
      ->default_str("model's")->group(contact);
  app.add_option("--reflection", o.reflectionValue, "Direction after a diffuse contact: cosine (cosine law) or mirror")
      ->default_str("model's")->group(contact);
  app.add_option("--reemission", o.reemissionValue,
                 "Speed after a diffuse contact: thermal (drawn at the gas temperature), fixed (the mean effusion speed), incident (kept)")
      ->default_str("model's")->group(contact);

  const char* accuracy = "Accuracy (see docs/convergence.md)";
  app.add_option("--launch-energy", v.launchEnergy, "Polarization energy, in kT, at the launch surface")
      ->default_str("model's")->group(accuracy);
  app.add_option("--deltatenhance", v.deltatenhance, "Time-step divisor near atoms (larger: smaller steps)")
      ->default_str("model's")->group(accuracy);
  app.add_option("--multiplier", o.physics.multiplier, "Largest number of flights (contacts) of one trajectory")
      ->default_str(format("%g", kDefaultMultiplier))->group(accuracy);
  app.add_option("--boxdomain", v.boxdomain, "Launch margin in A around a single charge (replaces the launch-energy rule)")->group(accuracy);
  app.add_option("--kappa", v.kappa, "Field-search scale Kappa in m^4 (replaces the launch-energy rule)")->group(accuracy);
  app.add_option("--vc", v.vc, "Time-step speed v_c in m/s (default: the gas's mean thermal speed)")->group(accuracy);

  const char* output = "Output";
  app.add_flag("--per-rotation", o.perRotation, "Also print the cross section of every rotation")->group(output);
  app.add_option("--plot", o.plotFile, "Also draw the run (running CCS, per-rotation distribution; several sets: the series) to FILE.png|svg")
      ->group(output);
  app.add_flag("--json", o.json, "Print every input value and result as JSON instead of the summary")->group(output);
  app.add_flag("-q,--quiet", o.quiet, "No progress bar")->group(output);
  // Has to stay last: get_option throws for a name that has not been registered yet.
  requireDecimalNumbers(app);
}

void copyOptionals(const CLI::App& app, Options& o, const OptionalValues& v) {
  // Asks whether the option occurred, not whether its value differs from 0, so that an explicit
  // "--polarizability 0" or "--probe-radius 0" counts as a choice.
  const auto given = [&](const char* name) { return app.get_option(name)->count() > 0; };
  // Charge and mass are each kept in two places, with the ion and with the physical settings. Both
  // copies are set together so that they cannot disagree.
  if (given("--charge")) o.ion.charge = o.physics.charge = v.charge;
  if (given("--ion-mass")) o.ion.ionMass = o.physics.ionMass = v.ionMass;
  if (given("--gas-mass")) o.physics.gasMass = v.gasMass;
  if (given("--polarizability")) o.physics.polarizability = v.polarizability;
  if (given("--probe-radius")) o.physics.probeRadius = v.probeRadius;
  if (given("--trajectories")) o.physics.trajectories = v.trajectories;
  if (given("--rotations")) o.physics.rotations = v.rotations;
  if (given("--boxdomain")) o.physics.boxdomain = v.boxdomain;
  if (given("--kappa")) o.physics.kappa = v.kappa;
  if (given("--vc")) o.physics.vc = v.vc;
  if (given("--diffuse-fraction")) o.diffuseFraction = v.diffuseFraction;
  if (given("--launch-energy")) o.launchEnergy = v.launchEnergy;
  if (given("--deltatenhance")) o.deltatenhance = v.deltatenhance;
  if (given("--reflection")) o.reflection = o.reflectionValue;
  if (given("--reemission")) o.reemission = o.reemissionValue;
}

// Settles what depends on several options at once. It reads the optionals, so copyOptionals must
// have run. Contradictions are thrown as io::InputError before any file is opened.
void finishOptions(Options& o) {
  if (o.noPolarization) {
    // An explicit polarizability of 0 says the same as the flag and is accepted; only another
    // value contradicts it.
    if (o.physics.polarizability && *o.physics.polarizability != 0.0) {
      throw io::InputError("--no-polarization: contradicts --polarizability");
    }
    o.physics.polarizability = 0.0;
  }
  if (o.reflection && *o.reflection != "cosine" && *o.reflection != "mirror") {
    throw io::InputError("--reflection: '" + *o.reflection + "' must be cosine or mirror");
  }
  if (o.partialCharges && o.ion.noCharges) throw io::InputError("--partial-charges: contradicts --no-charges");
  if (o.fileRadii && o.ion.elementRadii) throw io::InputError("--file-radii: contradicts --element-radii");
  if (o.fileRadii && !o.radiiFile.empty()) throw io::InputError("--file-radii: contradicts --radii");
  o.physics.pressure = parsePressure(o.pressure);
  // 0 is the initial value and stands for every set, so only negative numbers are refused.
  if (o.set < 0) throw io::InputError("--set: must be 1 or more");
  // 0 leaves the number of threads to OpenMP.
  if (o.threads < 0) throw io::InputError("--threads: must be 1 or more");
  // Three outcomes: a given target is parsed and must not meet a fixed count or the axes; with
  // none of the three the default relative target applies; with --rotations or --axes alone the
  // target stays empty and the run has a fixed length.
  if (!o.targetErrorText.empty()) {
    o.target = parseTargetError(o.targetErrorText);
    if (o.physics.rotations) throw io::InputError("--target-error: contradicts --rotations (a fixed count)");
    if (o.physics.axes) throw io::InputError("--target-error: needs random orientations, not --axes");
  } else if (!o.physics.rotations && !o.physics.axes) {
    o.target = TargetError{kDefaultTargetRelative, true};
  }
  // A standard error needs at least two rotations, so a lower limit could not be tested against a
  // target.
  if (o.maxRotations < 2) throw io::InputError("--max-rotations: must be 2 or more");
  if (!o.plotFile.empty() && !plotFileName(o.plotFile)) throw io::InputError("--plot: '" + o.plotFile + "' must end in .png or .svg");
}

std::string gasLabel(const Model& model) { return model.gas ? *model.gas : std::string("any gas"); }

void printModels(std::ostream& out) {
  char line[256];
  std::snprintf(line, sizeof line, "%-16s %-8s %-13s %s\n", "name", "gas", "calibrated", "description");
  out << line;
  for (const Model& m : embeddedModels()) {
    // The description is written separately because its length is unknown, and the line buffer
    // would cut it at 255 characters.
    std::snprintf(line, sizeof line, "%-16s %-8s %-13s ", m.name.c_str(), gasLabel(m).c_str(), m.calibrated ? "calibrated" : "uncalibrated");
    out << line << m.description << "\n";
  }
}

// "n2-2027.1 (calibrated for N2, version 2027.1: description)"
std::string modelLabel(const Model& model, const char* gas) {
  return model.name + " (" + (model.calibrated ? "calibrated for " : "uncalibrated for ") + gas +
         ", version " + model.version + ": " + model.description + ")";
}

// ---- progress ---------------------------------------------------------------------------
struct Progress {
  // What the drawing callback needs to know, handed to it through an untyped pointer. One object
  // serves one coordinate set.
  std::ostream* err;
  int offset;  // rotations finished in earlier calls of this calculation
  // With a stopping rule this is the upper limit, which the run may not reach.
  int total;   // rotations of the whole calculation
  int set;
  int sets;
  const TargetError* target = nullptr;  // with --target-error: the bar shows the error reached
  // Running estimate over the finished rotations (random orientations).
  int finite = 0;
  // The sum and the sum of squares are enough to derive mean and standard error at each redraw
  // without keeping the single values.
  double sum = 0.0, squares = 0.0;
  void add(double ccs) {
    // One NaN or infinity would spoil both sums for the rest of the run. Such rotations are left
    // out of the final averages as well.
    if (!std::isfinite(ccs)) return;
    ++finite;
    sum += ccs;
    squares += ccs * ccs;
  }
};

// Has the signature of the kernel's progress callback; user must point to a Progress. The second
// number is ignored because a call knows only its own rotations, while the bar covers the whole
// calculation through offset and total.
void drawProgress(int done, int, void* user) {
  const Progress& p = *static_cast<const Progress*>(user);
  constexpr int width = 30;
  const int finished = p.offset + done;
  const double mean = p.finite > 0 ? p.sum / p.finite : 0.0;
  // Standard error from the running sums. For 100 and 104: sum 204, squares 20816, mean 102, so
  // (20816 - 204 * 102) / 1 = 8, divided by 2 rotations is 4, and the root is 2. The max guards
  // the root against a slightly negative difference from rounding.
  const double se = p.finite >= 2 ? std::sqrt(std::max(0.0, (p.squares - p.sum * mean) / (p.finite - 1)) / p.finite) : 0.0;
  // With a target the bar fills as the error falls: n (se/target)^2 rotations are needed.
  const double targetA2 = p.target == nullptr ? 0.0 : p.target->relative ? p.target->value * std::fabs(mean) : p.target->value;
  // Without a target this is the share of rotations done, or a full bar when there are none to do.
  // With one, an error of 1.0 against a target of 0.5 gives 0.25. An error of 0, as before the
  // second rotation, shows an empty bar.
  const double fraction = p.target == nullptr ? (p.total > 0 ? static_cast<double>(finished) / p.total : 1.0)
                          : se > 0.0             ? std::min(1.0, (targetA2 / se) * (targetA2 / se))
                                                 : 0.0;
  // Truncated to whole marks: 0.25 of 30 is 7.5 and draws 7. The remainder is filled with dots, so
  // the bar keeps its width.
  const int filled = static_cast<int>(fraction * width);
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '.');
  *p.err << "\r[" << bar << "] rotation " << finished;
  // No total is printed with a target, because the rule usually decides the number of rotations
  // and not the limit.
  if (p.target == nullptr) *p.err << "/" << p.total;
  if (p.sets > 1) *p.err << " of set " << p.set << "/" << p.sets;
  if (p.finite >= 2) {
    char text[160];
    std::snprintf(text, sizeof text, "  CCS %.2f +/- %.2f A^2", mean, se);
    *p.err << text;
    if (p.target != nullptr) {
      if (p.target->relative) {
        // Shows the error relative to the mean, the same scale as a relative target, so that the
        // two numbers can be compared directly.
        std::snprintf(text, sizeof text, " (%.2f %%, target %s)", 100.0 * se / std::fabs(mean), describe(*p.target).c_str());
      } else {
        std::snprintf(text, sizeof text, " (target %s)", describe(*p.target).c_str());
      }
      *p.err << text;
    }
  }
  *p.err << "\033[K" << std::flush;
}

// Goes back to the first column and erases the line, so that the next message does not land behind
// the remains of a bar.
void clearProgress(std::ostream& err) { err << "\r\033[K" << std::flush; }

// Ends the run by throwing: an interrupt gets its own exit code, so scripts can tell it from a
// failure, and other errors carry the kernel's message and id.
[[noreturn]] void kernelStopped(const KernelError& error) {
  if (error.id == kInterruptedId) throw Stop{kExitInterrupted, "interrupted; no results"};
  throw Stop{kExitFailure, "the kernel stopped: " + error.message + " (" + error.id + ")"};
}

// Runs the calculation's calls (physical/rotations.h), shared among the ranks of an MPI launch,
// until the stopping rule ends them where there is one, with the progress bar when asked.
void runWithProgress(Calculation& run, std::ostream& err, bool progress, int set, int sets,
                     const std::optional<StoppingRule>& rule, const Comm& comm) {
  // RezuvoVE 0 selects the three axis orientations, which one kernel call computes together.
  // Otherwise the calculation is made of calls with one rotation each.
  const bool axisMode = run.inputs[RezuvoVE] == 0.0;
  if (rule) run.inputs[n_rotations] = rule->maxRotations;  // the bound; the rule stops earlier
  // Built after n_rotations has been replaced, so that total is the rule's limit. It points into
  // rule, which the caller keeps alive for the whole function.
  Progress state{&err, 0, static_cast<int>(run.inputs[n_rotations]), set, sets, rule ? &rule->target : nullptr};
  RunHooks hooks;
  if (progress) {
    // Calls count from 1, so before call 5 four rotations are finished. The single call with the
    // axes starts from 0 and covers all three.
    hooks.beforeCall = [&state, axisMode](int call, int) { state.offset = axisMode ? 0 : call - 1; };
    hooks.withinCall = drawProgress;
    // The hooks hold a plain address; state lives in this function and so outlasts runShared,
    // which uses it.
    hooks.withinCallUser = &state;
    // Feeds the newest cross section into the running estimate. It is left out for the axes, whose
    // three fixed orientations are no random sample and give no standard error.
    if (!axisMode) hooks.afterCall = [&state](const RotationAccumulator& done) { state.add(done.crossSections().back()); };
  }
  try {
    // A steady clock, so that a change of the system time during a long run does not distort the
    // duration.
    const auto started = std::chrono::steady_clock::now();
    SharedRun shared = runShared(run.inputs, rule, hooks, comm);
    finishCalculation(run, shared.done, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    run.convergence = std::move(shared.convergence);
    if (progress) clearProgress(err);
  } catch (const KernelError& error) {
    // The bar is erased on this way out too, before the error is turned into a message on the same
    // stream.
    if (progress) clearProgress(err);
    kernelStopped(error);
  }
}

void reportConsole(const std::vector<CallRecord>& calls, std::ostream& err) {
  for (const std::string& line : consoleLines(calls)) err << "quintarel: warning: " << line << "\n";
}

// Six significant digits with an explicit sign: 1 gives "+1" and -0.5 gives "-0.5".
std::string signedCharge(double charge) {
  std::ostringstream s;
  s.precision(6);
  s << std::showpos << charge;
  return s.str();
}

// NaN as the error means that none could be estimated, and the value then stands alone. With two
// digits, 102 and 2 give "102.00 +/- 2.00".
std::string withError(double value, double error, int digits) {
  char buffer[96];
  if (std::isnan(error)) {
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.*f +/- %.*f", digits, value, digits, error);
  }
  return buffer;
}

void printSummary(std::ostream& out, const Options& o, const Model& model, const io::Structure& structure,
                  const Calculation& run, int threads) {
  const KernelInputs& in = run.inputs;
  const Estimates& est = run.est;
  // ccsPerRotation also holds the rotations left out as non-finite, so they are subtracted: ten
  // computed with one left out are reported as 9.
  const int rotations = static_cast<int>(est.ccsPerRotation.size() - est.leftOut.size());
  const bool axisMode = in[RezuvoVE] == 0.0;
  out << "quintarel " << kVersion << ": " << o.file << " (" << (o.smiles.empty() ? io::formatName(structure.format) : "smiles");
  if (structure.sets.size() > 1) out << ", " << structure.setKind << " " << run.set << " of " << structure.sets.size();
  out << "), " << in.atoms.rows << " atoms\n";

  char line[512];
  // An infinite mass stands for an unknown one and is printed as such.
  const std::string mass = std::isinf(run.ion.massU) ? std::string("unknown") : format("%.3f u", run.ion.massU);
  // The strings behind the c_str() calls are temporaries that live until the end of this
  // statement, so the call has to finish its copying into line here.
  std::snprintf(line, sizeof line, "ion:    charge %s (%s%s), mass %s (%s), radii from %s\n", signedCharge(run.ion.charge).c_str(),
                run.ion.chargeSource.c_str(), (run.ion.partialCharges ? ", " + run.ion.onAtoms + " on the atoms" : std::string(", at the centroid")).c_str(),
                mass.c_str(), run.ion.massSource.c_str(), run.ion.radiusSource.c_str());
  out << line;
  out << "charge: " << run.ion.chargePlacement;
  if (!run.ion.chargeSites.empty()) {
    out << ":";
    for (std::size_t i = 0; i < run.ion.chargeSites.size(); ++i) out << (i == 0 ? " " : ", ") << run.ion.chargeSites[i];
  }
  out << "\n";
  std::snprintf(line, sizeof line,
                "gas:    %s at %g K and %g Pa: N = %.5e m^-3, mass %.4f u, polarizability %g A^3, probe radius %g A\n",
                findGas(o.physics.gas)->name, in[T0], o.physics.pressure, run.gas.numberDensity,
                run.gas.mass / kAtomicMassUnit, run.gas.polarizability, run.gas.probeRadius);
  out << line;
  // in[a] is the diffuse fraction. At 0 or below all contacts are specular, at 1 or above all are
  // diffuse, and 0.9 reads "a fraction 0.9 of contacts diffuse (...), the rest specular". The text
  // stays in line until the model line below prints it.
  if (in[a] <= 0.0) {
    std::snprintf(line, sizeof line, "all contacts specular");
  } else {
    const std::string share = in[a] >= 1.0 ? std::string("all contacts") : format("a fraction %g of contacts", in[a]);
    std::snprintf(line, sizeof line, "%s diffuse (%s direction, %s speed)%s", share.c_str(),
                  o.physics.cosineLaw ? "cosine-law" : "mirror", o.physics.reemission.c_str(),
                  in[a] >= 1.0 ? "" : ", the rest specular");
  }
  out << "model:  " << modelLabel(model, findGas(o.physics.gas)->name) << " \u2014 " << line << "\n";

  std::string seSource = axisMode        ? "three axis orientations: no standard error"
                         : rotations > 1 ? "standard error over " + std::to_string(rotations) + " rotations"
                                         : "one rotation: no standard error";
  // Present only if a stopping rule controlled the run; a fixed count has no target to report on.
  if (run.convergence) {
    seSource += "; target " + describe(run.convergence->rule().target) +
                (run.convergence->reached() ? " reached" : " not reached: the maximum of rotations");
  }
  out << "CCS  = " << withError(est.ccs, est.ccsStdError, 2) << " A^2   (" << seSource << ")\n";
  // The mobility is NaN when the ion mass is unknown. The cross section above does not need the
  // mass and is printed either way.
  if (std::isnan(est.mobility)) {
    out << "K, K0: need the ion mass (give --ion-mass; a plain table has no elements)\n";
  } else {
    out << "K    = " << withError(est.mobility, est.mobilityStdError, 4) << " cm^2/(V s)\n";
    out << "K0   = " << withError(est.reducedMobility, est.reducedMobilityStdError, 4) << " cm^2/(V s)\n";
  }
  // %.17g writes enough digits to identify a double exactly, so the printed seed can be given
  // again to repeat the run.
  std::snprintf(line, sizeof line, "run:    %d rotations (%s) x %.0f trajectories = %.0f launched, seed %.17g, %d threads, %.2f s\n",
                rotations, axisMode ? "three axes" : "random orientations", in[N_total], est.trajectories, in[seedn],
                threads, run.wallSeconds());
  out << line;

  if (o.perRotation) {
    out << "rotation        CCS (A^2)            seedn        out1 x          out1 y          out1 z\n";
    // Counts rotations across the calls, since a call holds one row with random orientations and
    // three with the axes. ccsPerRotation is in the same order and keeps the non-finite entries,
    // which makes r its index.
    int r = 0;
    for (const CallRecord& record : run.calls) {
      const KernelResults& res = record.call.results;
      for (int row = 0; row < res.rotations; ++row, ++r) {
        std::snprintf(line, sizeof line, "%8d  %15.4f  %15.0f  %14.6e  %14.6e  %14.6e\n", r + 1,
                      est.ccsPerRotation[static_cast<std::size_t>(r)], record.inputs[seedn], res.out1At(row, 0),
                      res.out1At(row, 1), res.out1At(row, 2));
        out << line;
      }
    }
    std::snprintf(line, sizeof line, "arithmetic mean %9.4f   harmonic mean %.4f\n", est.ccsMean, est.ccsHarmonic);
    out << line;
  }
}

// ---- SMILES: the conformers' cross sections combined --------------------------------------
struct ConformerSummary {
  bool complete = false;  // every conformer of the selections was computed
  // Only meaningful when complete is true; otherwise the terms of missing conformers are absent
  // from both sums.
  double boltzmann = 0, boltzmannError = 0;
  std::vector<double> weights;  // of ensemble.boltzmann, in its order
  // Points into the caller's vector of runs and is valid as long as that vector is not changed.
  // Null if that conformer was not computed.
  const Calculation* lowest = nullptr;
  const Calculation* compact = nullptr;
};

// Combines the separate runs of the conformers into one average. The ensemble counts conformers
// from 0 and the runs from 1, so conformer 4 is looked up as set 5.
ConformerSummary summarise(const io::SmilesIon& ion, const std::vector<Calculation>& runs, double temperature) {
  ConformerSummary c;
  const auto runOf = [&](int conformer) -> const Calculation* {
    for (const Calculation& run : runs) {
      if (run.set == conformer + 1) return &run;
    }
    return nullptr;
  };
  const io::ConformerEnsemble& e = ion.ensemble;
  // The weights are formed over the distinct conformers alone, not all embedded ones, and keep the
  // order of e.boltzmann, so that index k fits both lists.
  std::vector<double> energies;
  for (int i : e.boltzmann) energies.push_back(e.energies[static_cast<std::size_t>(i)]);
  c.weights = io::boltzmannWeights(energies, temperature);
  c.lowest = runOf(e.lowest);
  c.compact = runOf(e.compact);
  c.complete = c.lowest != nullptr && c.compact != nullptr;
  // The runs' errors are treated as independent, so weighted variances add. With weights 0.75 and
  // 0.25, cross sections 200 and 220 and errors 1 and 2, the average is 205, the variance 0.5625 +
  // 0.25 = 0.8125 and the error about 0.90.
  double variance = 0.0;
  for (std::size_t k = 0; k < e.boltzmann.size(); ++k) {
    const Calculation* run = runOf(e.boltzmann[k]);
    if (run == nullptr) {
      // The weights are not rescaled for a missing conformer, so the sum would come out too small;
      // the flag tells the printers to withhold it.
      c.complete = false;
      continue;
    }
    c.boltzmann += c.weights[k] * run->est.ccs;
    // A run without an error estimate, such as one with the axes, adds nothing here; a NaN would
    // wipe out the error of the whole average.
    const double se = std::isnan(run->est.ccsStdError) ? 0.0 : run->est.ccsStdError;
    variance += c.weights[k] * c.weights[k] * se * se;
  }
  c.boltzmannError = std::sqrt(variance);
  return c;
}

void printSmiles(std::ostream& out, const io::SmilesIon& ion, const std::vector<Calculation>& runs, double temperature) {
  const io::ConformerEnsemble& e = ion.ensemble;
  const ConformerSummary c = summarise(ion, runs, temperature);
  out << "\nsmiles: " << ion.smiles << " (" << ion.formula << ", " << ion.adduct << ": " << ion.site << ")\n";
  out << "conformers: " << e.energies.size() << " ETKDGv3 (seed " << io::kConformerSeed << "), MMFF94-minimised";
  if (e.notConverged > 0) out << " (" << e.notConverged << " not converged in " << io::kMaxIterations << " iterations)";
  out << "; " << e.boltzmann.size() << " distinct within " << format("%g", io::kEnergyWindow) << " kcal/mol of the lowest\n";
  // This return also protects the lines at the end, which use lowest and compact without a null
  // test.
  if (!c.complete) {
    out << "(--set computed one conformer only: no Boltzmann average)\n";
    return;
  }
  char line[256];
  out << "conformer   E - Emin (kcal/mol)   weight at " << format("%g", temperature) << " K   Rg (A)     CCS (A^2)\n";
  // One row for each distinct conformer, with energies relative to the lowest. Numbers are printed
  // from 1 so that they can be used with --set.
  for (std::size_t k = 0; k < e.boltzmann.size(); ++k) {
    const int i = e.boltzmann[k];
    for (const Calculation& run : runs) {
      if (run.set != i + 1) continue;
      std::snprintf(line, sizeof line, "%9d   %19.3f   %14.4f   %6.3f   %11s\n", i + 1,
                    e.energies[static_cast<std::size_t>(i)] - e.energies[static_cast<std::size_t>(e.lowest)], c.weights[k],
                    e.rg[static_cast<std::size_t>(i)], withError(run.est.ccs, run.est.ccsStdError, 2).c_str());
      out << line;
    }
  }
  out << "CCS (Boltzmann-weighted at " << format("%g", temperature) << " K) = " << withError(c.boltzmann, c.boltzmannError, 2) << " A^2\n";
  out << "CCS (lowest energy, conformer " << e.lowest + 1 << ") = " << withError(c.lowest->est.ccs, c.lowest->est.ccsStdError, 2) << " A^2\n";
  out << "CCS (compact, conformer " << e.compact + 1 << ": the calibration's rule) = "
      << withError(c.compact->est.ccs, c.compact->est.ccsStdError, 2) << " A^2\n";
}

Json smilesJson(const io::SmilesIon& ion, const std::vector<Calculation>& runs, double temperature) {
  const io::ConformerEnsemble& e = ion.ensemble;
  const ConformerSummary c = summarise(ion, runs, temperature);
  Json j = Json::object();
  j["smiles"] = ion.smiles;
  j["formula"] = ion.formula;
  j["adduct"] = ion.adduct;
  j["adduct_rule"] = ion.site;
  j["conformers_embedded"] = e.energies.size();
  j["conformers_not_converged"] = e.notConverged;
  j["seed"] = io::kConformerSeed;
  Json energies = Json::array();
  for (double value : e.energies) energies.push_back(number(value));
  j["energies_kcal_per_mol"] = std::move(energies);
  Json boltzmann = Json::array();
  // Written from 1, like the set numbers of the runs in the same document.
  for (int i : e.boltzmann) boltzmann.push_back(i + 1);
  j["boltzmann_conformers"] = std::move(boltzmann);
  j["boltzmann_weights"] = c.weights;
  j["lowest_conformer"] = e.lowest + 1;
  j["compact_conformer"] = e.compact + 1;
  // An incomplete set of runs leaves these keys out altogether, so a reader must test for them.
  if (c.complete) {
    j["ccs_boltzmann_A2"] = number(c.boltzmann);
    j["ccs_boltzmann_std_error_A2"] = number(c.boltzmannError);
    j["ccs_lowest_A2"] = number(c.lowest->est.ccs);
    j["ccs_compact_A2"] = number(c.compact->est.ccs);
  }
  return j;
}

// Wrong options return kExitUsage from here. Errors in files and in the calculation are thrown and
// become exit codes in runApp. cache may be null; a batch can pass one to reuse a structure
// between runs.
int runPhysical(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progressAllowed, const Comm& comm,
                ReadCache* cache) {
  CLI::App app{"", "quintarel"};
  Options o;
  OptionalValues v;
  describeOptions(app, o, v);
  // Holds pointers into args, whose first element takes the place of the program's name as CLI11
  // expects.
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 reports these requests as exceptions too, so the exit code separates them from real
    // errors. They go to the normal output and count as success.
    if (e.get_exit_code() == 0) {  // --help, --version
      std::ostringstream text;
      if (o.listModels) {
        printModels(text);
      } else {
        app.exit(e, text, text);
      }
      out << text.str();
      return kExitOk;
    }
    err << "quintarel: " << e.what() << " (see quintarel --help)\n";
    return kExitUsage;
  }
  try {
    copyOptionals(app, o, v);
    finishOptions(o);
    checkChargeOptions(app, o);
  } catch (const io::InputError& e) {
    err << "quintarel: " << e.what() << "\n";
    return kExitUsage;
  }
  Model model;
  try {
    model = chooseModel(o);
  } catch (const ModelChoiceError& e) {
    // Thrown where the neighbouring handlers return, but runApp prints it with the same prefix and
    // the same usage code.
    throw Stop{kExitUsage, e.what()};
  }
  try {
    applyModel(model, o);
    // Checked after the model has been applied, so the settings are judged as the calculation will
    // use them.
    validateSettings(o.physics);
  } catch (const io::InputError& e) {
    err << "quintarel: " << e.what() << "\n";
    return kExitUsage;
  }

  // Done before any calculation, so that a failure here does not cost a finished run.
  if (!o.plotFile.empty()) checkPlotting();
  if (!o.radiiFile.empty()) o.ion.radii = io::readRadiusTable(o.radiiFile);
  io::Structure structure;
  std::optional<io::SmilesIon> built;
  try {
    if (!o.smiles.empty()) {
      // Progress on the terminal: RDKit's embedding of many conformers of a large molecule
      // takes a while, and cannot be interrupted; Ctrl-C then ends the program at once.
      struct AtOnce {
        // Set and cleared by an object, so that the flag also falls when the building throws. Its
        // scope ends with this branch; later stages are stopped by polling again.
        AtOnce() { endAtOnce.store(true); }
        ~AtOnce() { endAtOnce.store(false); }
      } atOnce;
      // Left empty when no progress is wanted; the test after the building uses that to decide
      // whether there is a line to erase.
      io::SmilesProgress shown;
      if (progressAllowed && !o.quiet) {
        shown = [&err](const char* stage, int done, int total) {
          // Embedding has no count of finished conformers to show, so this stage gets a fixed line
          // and no bar.
          if (std::string_view(stage) == "embedding") {
            err << "\rbuilding conformers: embedding " << total << " (ETKDGv3; Ctrl-C ends the program)\033[K" << std::flush;
            return;
          }
          constexpr int width = 30;
          // Whole-number division: 25 of 100 gives 25 * 30 / 100 = 7 marks. A total of 0 shows a
          // full bar and avoids dividing by it.
          const int filled = total > 0 ? done * width / total : width;
          err << "\r[" << std::string(static_cast<std::size_t>(filled), '#') << std::string(static_cast<std::size_t>(width - filled), '.')
              << "] building conformers: minimised " << done << "/" << total << " (MMFF94)\033[K" << std::flush;
        };
      }
      built = io::buildFromSmiles(o.smiles, o.adduct, o.conformers, interruptRequested, shown);
      if (shown) clearProgress(err);
      // The adduct already fixes the charge. A --charge that repeats it is accepted, another one
      // is a usage error.
      if (o.ion.charge && *o.ion.charge != built->charge) {
        throw Stop{kExitUsage, "--charge: " + format("%g", *o.ion.charge) + " contradicts --adduct " + o.adduct};
      }
      structure = built->structure;
      o.file = o.smiles + " " + o.adduct;
    } else {
      const io::Format fileFormat = o.format.empty() ? io::formatFromPath(o.file) : io::parseFormat(o.format);
      if (!o.assembly.empty() && fileFormat != io::Format::Cif) throw io::InputError("--assembly: only an mmCIF file lists assemblies");
      io::ReadOptions readOptions;
      readOptions.assembly = o.assembly;
      readOptions.interrupted = interruptRequested;
      // Joins path, format and assembly, which together select what is read. The line breaks keep
      // neighbouring parts apart. The cache holds one structure, so another key replaces it.
      const std::string key = o.file + '\n' + std::to_string(static_cast<int>(fileFormat)) + '\n' + o.assembly;
      if (cache != nullptr && cache->structure && cache->key == key) {
        // Copied out of the cache, so that this run has a structure of its own and the shared one
        // stays as it was read.
        structure = *cache->structure;
      } else {
        structure = io::readStructure(o.file, fileFormat, readOptions);
        if (cache != nullptr) *cache = {key, std::make_shared<const io::Structure>(structure)};
      }
    }
  } catch (const io::InputError&) {
    // A reader stopped by Ctrl-C also ends in an InputError. The flag shows the real cause, and
    // the exit code for an interrupt is used instead of the one for a bad file.
    if (interruptRequested()) throw Stop{kExitInterrupted, "interrupted; no results"};
    throw;
  }
  const int setCount = static_cast<int>(structure.sets.size());
  if (o.set > 0 && io::findSet(structure, o.set) == nullptr) {
    // Sets numbered 1..n: "exceeds"; numbered otherwise (PDB models 3, 7): the numbers there are.
    const bool beyond = o.set > setCount && !structure.sets.empty() && structure.sets.back().number == setCount;
    throw io::InputError("--set: " + std::to_string(o.set) + (beyond ? " exceeds the " : " is none of the ") +
                         std::to_string(setCount) + " coordinate set(s) of " + o.file +
                         (beyond ? "" : " (" + setNumbers(structure) + ")"));
  }
  for (const std::string& note : structure.notes) err << "quintarel: note: " << o.file << ": " << note << "\n";
  // Has to come before the maximum is read on the next line, which is the number printed in the
  // report.
  if (o.threads > 0) omp_set_num_threads(o.threads);
  const int threads = omp_get_max_threads();
  const bool progress = progressAllowed && !o.quiet;

  std::vector<Calculation> runs;
  // Positions in structure.sets, not the file's numbers: with PDB models 3 and 7, --set 7 selects
  // position 1.
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < structure.sets.size(); ++i) {
    if (o.set == 0 || structure.sets[i].number == o.set) chosen.push_back(i);
  }
  std::vector<Calculation> prepared;  // every ion is built before any is computed: a fault stops at once
  for (std::size_t i : chosen) prepared.push_back(prepareCalculation(o, structure, i));
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    Calculation run = std::move(prepared[k]);
    const int set = run.set;
    // Sums of partial charges miss a whole number by rounding, which the tolerance of 1e-9
    // ignores. A sum of 0.98 is off by 0.02 and gives the warning; the calculation continues with
    // it.
    if (std::fabs(run.ion.charge - std::round(run.ion.charge)) > 1e-9) {
      err << "quintarel: warning: set " << set << ": the total charge " << format("%g", run.ion.charge) << " e ("
          << run.ion.chargeSource << ") is not a whole number of elementary charges"
          << (o.ion.charge ? "" : "; give the ion's charge with --charge") << "\n";
    }
    // The bar counts positions among the chosen sets, while the messages around it name a set by
    // its number in the file.
    runWithProgress(run, err, progress, static_cast<int>(k) + 1, static_cast<int>(chosen.size()), stoppingRule(o), comm);
    // Missing the target is a warning, not a failure: the result is kept, and the error actually
    // reached is given both as an area and as a percentage.
    if (run.convergence && !run.convergence->reached()) {
      const Running& at = run.convergence->estimate();
      err << "quintarel: warning: set " << set << ": the target error " << describe(*o.target) << " was not reached in "
          << run.convergence->rotations() << " rotations (--max-rotations): " << format("%.3g", at.standardError) << " A^2, "
          << format("%.3g", 100.0 * at.standardError / std::fabs(at.mean)) << " %\n";
    }
    reportConsole(run.calls, err);
    // The kernel's own warnings are printed before this test because they may explain why nothing
    // finite came out.
    if (!std::isfinite(run.est.ccs)) {
      throw Stop{kExitFailure, "set " + std::to_string(set) + ": no rotation gave a finite cross section"};
    }
    for (int r : run.est.leftOut) {
      // Rotations count from 1. With random orientations rotation r belongs to call r - 1; if
      // there is only one call, as with the axes, it holds them all and index 0 is right for each.
      err << "quintarel: warning: set " << set << ", rotation " << r << " (seedn "
          << format("%.0f", run.calls[run.calls.size() == 1 ? 0 : static_cast<std::size_t>(r - 1)].inputs[seedn])
          << ") gave a non-finite result and is left out of the averages\n";
    }
    // A result that cannot be trusted is said plainly; one that means nothing is no result
    // (the warnings first: they tell why).
    const std::vector<TrustFinding> findings = trustFindings(run.est);
    for (const TrustFinding& finding : findings) {
      if (!finding.meaningless) err << "quintarel: warning: set " << set << ": " << finding.message << "\n";
    }
    for (const TrustFinding& finding : findings) {
      if (finding.meaningless) throw Stop{kExitFailure, "set " + std::to_string(set) + ": " + finding.message};
    }
    runs.push_back(std::move(run));
  }

  // Built on demand after all runs are finished, because both --json and --plot need it and the
  // plain summary does not. It reads the local variables by reference.
  const auto document = [&] {
    Json j = Json::object();
    j["program"] = {{"name", "quintarel"}, {"version", kVersion}};
    // o.file holds a label and not a path for an ion built from SMILES, so the document gives null
    // and describes the ion under "smiles".
    j["file"] = built ? Json(nullptr) : Json(o.file);
    j["format"] = built ? "smiles" : io::formatName(structure.format);
    if (built) j["smiles"] = smilesJson(*built, runs, o.physics.temperature);
    j["sets_in_file"] = setCount;
    j["model"] = modelJson(model);
    j["settings"] = settingsJson(o, model);
    Json list = Json::array();
    for (const Calculation& run : runs) list.push_back(runJson(run, threads));
    j["runs"] = std::move(list);
    return j;
  };
  // The report is completed in memory first, so an exception while it is being formatted leaves no
  // partial output.
  std::ostringstream text;
  if (o.json) {
    text << document().dump(2) << "\n";
  } else {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (i > 0) text << "\n";
      printSummary(text, o, model, structure, runs[i], threads);
    }
    if (built) printSmiles(text, *built, runs, o.physics.temperature);
  }
  out << text.str();
  if (!o.plotFile.empty()) {
    out.flush();  // the results are kept whatever becomes of the figure
    writePlot(document(), o.plotFile);
  }
  return kExitOk;
}

// ---- raw mode ---------------------------------------------------------------------------
int runRaw(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"Raw mode: the 27 kernel inputs by name (a JSON object, DATA_atoms as rows) in, the 16 results out as JSON.",
               "quintarel raw"};
  std::string path;
  int threads = 0;
  app.add_option("CASE", path, "JSON file with the 27 kernel inputs")->required();
  app.add_option("-j,--threads", threads, "Threads (default: OpenMP's choice)");
  // One name stands for both the program and the word raw, which is why copying starts at the
  // third argument.
  std::vector<const char*> argv{"quintarel raw"};
  for (std::size_t i = 2; i < args.size(); ++i) argv.push_back(args[i].c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      std::ostringstream text;
      app.exit(e, text, text);
      out << text.str();
      return kExitOk;
    }
    err << "quintarel raw: " << e.what() << " (see quintarel raw --help)\n";
    return kExitUsage;
  }
  // 0 means not given and leaves the choice to OpenMP.
  if (threads < 0) {
    err << "quintarel raw: --threads: must be 1 or more\n";
    return kExitUsage;
  }
  // Throws io::InputError for a case it cannot accept, which runApp prints with the prefix of raw
  // mode.
  const KernelInputs inputs = readRawCase(path);
  if (threads > 0) omp_set_num_threads(threads);
  // A list of one, because the warning printer takes the calls of a whole calculation.
  std::vector<CallRecord> calls{{inputs, callKernel(inputs)}};
  // Tested before anything is printed, so that a stopped kernel yields an error message and no
  // results.
  if (!calls.front().call.errorId.empty()) kernelStopped({calls.front().call.errorId, calls.front().call.errorMessage});
  reportConsole(calls, err);
  out << outputsJson(calls.front().call.results).dump(2) << "\n";
  return kExitOk;
}

}  // namespace

// Does nothing but store to an atomic, as fits a call from a signal handler. Nothing resets the
// flag, so a stop once requested holds for the rest of the process, including later runs of a
// batch.
void requestStop() { stopRequested.store(true, std::memory_order_relaxed); }

// Tells the Ctrl-C handler that the conformers are being built, a step that cannot be interrupted,
// so it should end the program instead of waiting for a poll.
bool stopEndsAtOnce() { return endAtOnce.load(std::memory_order_relaxed); }

bool stopWasRequested() { return interruptRequested(); }

// Asks the same describeOptions that a real run uses, so the list follows any change to the
// options. "-T,--temperature" yields "--temperature" and then "-T", dashes included, because CLI11
// returns the bare names.
std::vector<std::string> physicalValueOptions() {
  CLI::App app;
  Options o;
  OptionalValues v;
  describeOptions(app, o, v);
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_type_size() == 0 || option->get_positional()) continue;
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

int runApp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  return runApp(args, out, err, progress, Comm());
}

int runApp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress, const Comm& comm) {
  // Without a cache each run reads its structure from the file.
  return runApp(args, out, err, progress, comm, nullptr);
}

int runApp(const std::vector<std::string>& args, std::ostream& rootOut, std::ostream& rootErr, bool progressAllowed,
           const Comm& comm, ReadCache* cache) {
  // Decided before the streams are exchanged below, so runBatch receives the caller's streams on
  // every rank.
  if (args.size() >= 2 && args[1] == "batch") return runBatch(args, rootOut, rootErr, progressAllowed, comm);
  // One report, from rank 0; the other ranks compute their share of it.
  std::ostringstream unusedOut, unusedErr;
  // The other ranks write into strings that are thrown away, so the code below can print without
  // asking for its rank. They must still run through it, because they compute part of the
  // rotations.
  std::ostream& out = comm.root() ? rootOut : unusedOut;
  std::ostream& err = comm.root() ? rootErr : unusedErr;
  const bool progress = progressAllowed && comm.root();
  const bool raw = args.size() >= 2 && args[1] == "raw";
  const char* name = raw ? "quintarel raw: " : "quintarel: ";
  // Only these three kinds of exception are turned into exit codes; others go on to the caller. An
  // InputError that arrives here is a failure and not a usage error, since wrong options have
  // already been answered in runPhysical.
  try {
    return raw ? runRaw(args, out, err) : runPhysical(args, out, err, progress, comm, cache);
  } catch (const io::InputError& e) {
    err << name << e.what() << "\n";
    return kExitFailure;
  } catch (const Stop& stop) {
    err << name << stop.message << "\n";
    return stop.code;
  } catch (const std::bad_alloc&) {
    err << name << "out of memory\n";
    return kExitFailure;
  }
}

}  // namespace qt::cli
