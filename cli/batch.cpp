/*
 * Runs the physical mode once for each structure still to do and keeps the results in a folder
 * from which a later run can resume. runBatch parses the options, collects and hashes the inputs,
 * and lets rank 0 turn the state of the folder into a plan that it broadcasts. For each structure
 * computeItem calls runApp with arguments it builds, captures the JSON output and writes one
 * record. The ranks pass results to each other through these files, so rank 0 rereads the records
 * at the end and gives them as rows to writeSummary, which weighs them and writes summary.csv and
 * ensemble.json.
 */
#include "cli/batch.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>

#include "cli/app.h"
#include "cli/batch_inputs.h"
#include "cli/build_info.h"
#include "cli/ensemble.h"
#include "cli/sha256.h"
#include "io/input_error.h"

namespace qt::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kName = "quintarel batch: ";

// Thrown while the command line is parsed; runBatch turns it into a message that points to the
// help and into kExitUsage. Errors of files and data travel as io::InputError instead and end in
// kExitFailure.
struct Usage {
  std::string message;
};

struct BatchOptions {
  std::vector<std::string> inputs;
  std::string output;
  std::string energyUnit = "kcal/mol";
  InputOptions input;
  // A double holds whole numbers up to 4294967295 exactly, so the casts to an integer in the
  // records lose nothing.
  double seed = 1;
  bool quiet = false;
  bool help = false;
  std::vector<std::string> forwarded;  // to the physical mode, in order
  // Saved in batch.json and compared, in order, when a later run uses the same folder. An option
  // that changes results must be in here, or results of different settings could end up in one
  // folder.
  std::vector<std::string> recorded;   // forwarded without --threads, which changes no result
};

const char* const kHelp =
    "Cross sections of many structures: every structure of the inputs with its own seed, results in DIR.\n"
    "Usage: quintarel batch INPUT... --output DIR [options]\n"
    "\n"
    "INPUT                       A structure file (every structure of a multi-model PDB, MOBCAL file,\n"
    "                            multi-structure SDF or multi-frame xyz), a quoted glob pattern, or a\n"
    "                            .csv list with the columns file (required), id, structure, charge,\n"
    "                            weight, energy\n"
    "-o,--output DIR             Folder of the results (created; a second run there resumes)\n"
    "-s,--seed N                 Seed of the run; each structure's seed derives from it and the\n"
    "                            structure's id (default 1)\n"
    "--energy-unit UNIT          Unit of the energies (kcal/mol (default), kJ/mol, hartree, eV) for the\n"
    "                            Boltzmann weights at the gas temperature\n"
    "--energy-key NAME           SDF property or xyz comment key holding the energy (default: energy)\n"
    "-q,--quiet                  No progress bar\n"
    "-h,--help                   This help\n"
    "\n"
    "Every option of the physical mode (quintarel --help) applies to each structure, except --set,\n"
    "--json and --per-rotation. Results: DIR/summary.csv (a row per structure), DIR/results/ID.json\n"
    "(everything about one structure), DIR/ensemble.json (mean, spread, weighted average).\n"
    "Under mpirun the structures are shared among the ranks (docs/cluster.md).\n";

// Accepts what std::stod reads as a whole number in range, so "1e3" gives 1000. "12x" fails
// because stod stops at position 2 of 3.
double parseSeed(const std::string& text) {
  std::size_t end = 0;
  // The start value lies outside the range on purpose: with empty text `end` equals the size, 0,
  // and only the range check rejects it.
  double value = -1;
  try {
    value = std::stod(text, &end);
  } catch (const std::exception&) {
    end = 0;
  }
  // The range is tested in the negated form so that NaN, for which both comparisons are false, is
  // refused too.
  if (end != text.size() || !(value >= 0.0 && value <= 4294967295.0) || std::trunc(value) != value) {
    throw Usage{"--seed: '" + text + "' must be a whole number from 0 to 4294967295"};
  }
  return value;
}

// Sorts the arguments into inputs, options of the batch itself and options for the physical mode.
// A flag that is not known here is passed on as it stands, and runApp decides whether it is valid.
// Throws Usage on a bad command line.
BatchOptions parseOptions(const std::vector<std::string>& args) {
  BatchOptions o;
  const std::vector<std::string> valued = physicalValueOptions();
  bool onlyInputs = false;
  // Starts at 2, after the program name and the word `batch`.
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as inputs, as does everything after "--".
    if (onlyInputs || a.size() < 2 || a[0] != '-') {
      o.inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      onlyInputs = true;
      continue;
    }
    // Only long options are split at "=": "--seed=5" becomes the name "--seed" with the value "5",
    // while a short option keeps its whole text as its name.
    const std::size_t eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    const std::string name = a.substr(0, eq);
    const bool glued = eq != std::string::npos;
    // Takes the value from behind the "=" or else from the next argument. In the second case it
    // moves `i` forward, so it must be called exactly once for each option that takes a value.
    auto value = [&]() -> std::string {
      if (glued) return a.substr(eq + 1);
      if (i + 1 >= args.size()) throw Usage{name + ": needs a value"};
      return args[++i];
    };
    if (name == "-h" || name == "--help") {
      o.help = true;
    } else if (name == "-o" || name == "--output") {
      o.output = value();
    } else if (name == "--energy-unit") {
      o.energyUnit = value();
    } else if (name == "--energy-key") {
      o.input.energyKey = value();
    } else if (name == "-q" || name == "--quiet") {
      o.quiet = true;
    } else if (name == "-s" || name == "--seed") {
      o.seed = parseSeed(value());
    } else if (name == "--set") {
      throw Usage{"--set: batch computes every structure of a file; a CSV list with a 'structure' column picks some"};
    } else if (name == "--json" || name == "--per-rotation") {
      throw Usage{name + ": not for batch: every result is in the output folder"};
    } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      const std::string v = value();
      // The format is needed twice: here for listing the structures of the inputs, and in the
      // forwarded options for the calculation itself.
      if (name == "-f" || name == "--format") o.input.format = v;
      // Name and value are stored as two arguments even if they were given glued, so "--threads=4"
      // and "--threads 4" are forwarded alike, and both spellings of an option compare equal in
      // batch.json.
      o.forwarded.insert(o.forwarded.end(), {name, v});
      if (name != "-j" && name != "--threads") o.recorded.insert(o.recorded.end(), {name, v});
    } else {
      // Reached by flags without a value and by glued short options. The test for "-j" keeps a
      // form such as "-j8" out of the recorded options.
      o.forwarded.push_back(a);
      if (a.rfind("-j", 0) != 0 && a.rfind("--threads=", 0) != 0) o.recorded.push_back(a);
    }
  }
  // Help comes before the checks for missing arguments, so that `quintarel batch --help` works
  // without inputs or a folder.
  if (o.help) return o;
  if (o.inputs.empty()) throw Usage{"INPUT: at least one structure file or list is required"};
  if (o.output.empty()) throw Usage{"--output: the results folder is required"};
  // The unit is tried now, although it is used only in the summary: a misspelled unit then stops
  // the run before any structure is computed. The error is rethrown as Usage to get the exit code
  // of a bad option value.
  try {
    energyUnitInKjPerMol(o.energyUnit);
  } catch (const io::InputError& e) {
    throw Usage{e.what()};
  }
  return o;
}

// ---- files ---------------------------------------------------------------------------------
// Written beside the target and renamed over it: a reader sees the old file or the whole new
// one, never a part, whatever interrupts the run.
void writeAtomically(const fs::path& path, const std::string& text) {
#if defined(_WIN32)
  const int pid = _getpid();
#else
  const int pid = ::getpid();
#endif
  // The temporary file lies in the folder of the target, because a rename replaces a file in one
  // step only within one file system. The process number keeps processes on one machine from using
  // the same temporary name.
  const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(pid));
  std::FILE* f = std::fopen(temp.string().c_str(), "wb");
  bool ok = f != nullptr;
  if (ok) ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
#if defined(_WIN32)
  if (ok) ok = std::fflush(f) == 0 && _commit(_fileno(f)) == 0;
#else
  // The data must reach the disk before the rename. Otherwise a power cut could leave the final
  // name on an empty or partial file, which would replace a good earlier one.
  if (ok) ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
#endif
  // The file is closed even after a failed write, and an error on closing counts as a failed
  // write.
  if (f != nullptr && std::fclose(f) != 0) ok = false;
  std::error_code ec;
  if (ok) fs::rename(temp, path, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    throw io::InputError(path.string() + ": cannot write the file");
  }
}

// Gives nothing both for a file that cannot be opened and for one that is not valid JSON. Callers
// treat the two alike, so a damaged record means that the structure is computed again.
std::optional<Json> readJson(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  try {
    return Json::parse(in);
  } catch (const Json::parse_error&) {
    return std::nullopt;
  }
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// ---- one structure -------------------------------------------------------------------------
struct Paths {
  // A structure has up to two files in `results`: ID.json after a success and ID.error after a
  // failure. Where a matching record exists, it takes precedence over the error file.
  fs::path dir, results;
  fs::path result(const BatchItem& item) const { return results / (fileNameOf(item.id) + ".json"); }
  fs::path error(const BatchItem& item) const { return results / (fileNameOf(item.id) + ".error"); }
};

// Picks the message that ended a run out of its error output. "quintarel: warning: a\nquintarel:
// b\n" gives "b"; the program's prefix of 11 characters goes because runBatch puts its own in
// front.
std::string lastLine(const std::string& text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const std::size_t nl = s.rfind('\n');
  s = nl == std::string::npos ? s : s.substr(nl + 1);
  if (s.rfind("quintarel: ", 0) == 0) s.erase(0, 11);
  return s;
}

// Keeps the lines that start with the 20 characters of the warning prefix, without that prefix.
std::vector<std::string> warningsOf(const std::string& text) {
  std::vector<std::string> warnings;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("quintarel: warning: ", 0) == 0) warnings.push_back(line.substr(20));
  }
  return warnings;
}

// Writes the shortest text that reads back as the same double, whatever the locale: 0.1 gives
// "0.1" and 100000 gives "1e+05". A seed or charge therefore reaches runApp without rounding.
std::string showNumber(double value) {
  char text[32];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string("nan");
}

struct Outcome {
  int code = kExitOk;
  std::string message;
};

// `shared`: the processes that share the structure's rotations (one, or all ranks when the
// batch has one structure to do); rank 0 of them keeps the record.
Outcome computeItem(const BatchOptions& o, const BatchItem& item, const std::string& sha, const Paths& paths,
                    std::ostream& err, const Comm& shared, ReadCache& cache) {
  // The seed depends on the run's seed and the structure's id, not on its position or rank, so a
  // resumed run or another number of ranks gives the structure the same seed.
  const double seed = structureSeed(o.seed, item.id);
  std::vector<std::string> args{"quintarel", item.file};
  args.insert(args.end(), o.forwarded.begin(), o.forwarded.end());
  // These arguments pick a single structure of the file and ask for JSON, which is parsed below;
  // the output must therefore contain nothing else.
  args.insert(args.end(), {"--set", std::to_string(item.structure), "--seed", showNumber(seed), "--json", "-q"});
  if (item.charge) args.insert(args.end(), {"--charge", showNumber(*item.charge)});
  std::ostringstream innerOut, innerErr;
  const int code = runApp(args, innerOut, innerErr, false, shared, &cache);
  // The other ranks that share the structure return only the code: rank 0 alone reads the output
  // and writes the record, so no two processes write the same file.
  if (!shared.root()) return {code, ""};
  const std::vector<std::string> warnings = warningsOf(innerErr.str());
  for (const std::string& w : warnings) err << kName << item.id << ": warning: " << w << "\n";
  if (code != kExitOk) return {code, lastLine(innerErr.str())};

  // Output that is not the expected JSON throws a Json::exception here, which runBatch records as
  // a failure of this one structure.
  Json inner = Json::parse(innerOut.str());
  Json run = std::move(inner["runs"][0]);
  run.erase("kernel_calls");  // every rotation's cross section stays in results
  run["kernel_inputs"].erase("DATA_atoms");  // the file and its SHA-256 say which atoms
  Json record = Json::object();
  // The id, the structure number and the SHA-256 are what a later run compares to decide whether
  // this record still belongs to its input. Renaming one of these keys would make old records look
  // like results of another input.
  record["id"] = item.id;
  record["file"] = item.file;
  record["structure"] = item.structure;
  record["structures_in_file"] = item.structuresInFile;
  record["file_sha256"] = sha;
  record["format"] = inner["format"];
  record["program"] = {{"name", "quintarel"}, {"version", kVersion}, {"commit", kGitCommit}};
  record["timestamp"] = utcNow();
  record["seed"] = static_cast<std::uint64_t>(seed);
  record["batch"] = {{"seed", static_cast<std::uint64_t>(o.seed)}, {"arguments", o.recorded}};
  record["list"] = {{"charge", item.charge ? Json(*item.charge) : Json(nullptr)},
                    {"weight", item.weight ? Json(*item.weight) : Json(nullptr)},
                    {"energy", item.energy ? Json(*item.energy) : Json(nullptr)}};
  record["model"] = std::move(inner["model"]);
  record["settings"] = std::move(inner["settings"]);
  record["run"] = std::move(run);
  record["warnings"] = warnings;
  writeAtomically(paths.result(item), record.dump(1) + "\n");
  // The error file of an earlier attempt goes only after the new record is in place. Usually there
  // is none, so the error code is ignored.
  std::error_code ec;
  fs::remove(paths.error(item), ec);
  return {};
}

// ---- the summary -----------------------------------------------------------------------------
double numberIn(const Json& j) {
  // JSON has no infinite numbers, so these may arrive as strings. Whatever is neither a number nor
  // one of the two strings, null included, becomes NaN, which the summary shows as an empty cell
  // or null.
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) {
    const std::string s = j.get<std::string>();
    if (s == "Infinity") return HUGE_VAL;
    if (s == "-Infinity") return -HUGE_VAL;
  }
  return std::nan("");
}

struct Row {
  // Points into the vector of items in runBatch, which must outlive the rows and must not be
  // resized meanwhile.
  const BatchItem* item;
  std::string status;  // "done", "failed", "pending"
  // Set exactly when the status is "done"; code that reads it checks the status first.
  std::optional<Json> record;
  std::string error;
  double weight = std::nan("");  // normalised, where the ensemble is weighted
};

// Quotes a cell only if it contains a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csvCell(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string csvNumber(double value) { return std::isfinite(value) ? showNumber(value) : std::string(); }

struct Totals {
  int done = 0, failed = 0, pending = 0;
};

// Weights where every computed structure has one: explicit ones first, else Boltzmann weights
// from the energies at the gas temperature. Returns how they were found ("" for none).
std::string weigh(std::vector<Row>& rows, const BatchOptions& o, double temperature, std::vector<std::string>& notes) {
  // Only structures with a finite cross section take part, so the weights are normalised over
  // these and shift as more structures are finished. The pointers stay valid because `rows` is not
  // resized here.
  std::vector<Row*> done;
  for (Row& r : rows) {
    if (r.status == "done" && std::isfinite(numberIn((*r.record)["run"]["results"]["ccs_A2"]))) done.push_back(&r);
  }
  if (done.empty()) return "";
  const auto count = [&](auto has) { return std::count_if(done.begin(), done.end(), [&](Row* r) { return has(*r->item); }); };
  const auto withWeight = count([](const BatchItem& i) { return i.weight.has_value(); });
  const auto withEnergy = count([](const BatchItem& i) { return i.energy.has_value(); });
  const auto n = static_cast<long>(done.size());
  // A single explicit weight settles the choice: if others lack one, there is no average, even
  // where energies are complete. With 3 structures and 2 weights, the note says that 1 has no
  // weight.
  if (withWeight > 0) {
    if (withWeight < n) {
      notes.push_back("no weighted average: " + std::to_string(n - withWeight) + " structure(s) have no weight");
      return "";
    }
    // Weights are scaled to a sum of 1: 1, 1 and 2 become 0.25, 0.25 and 0.5. They come from the
    // current list and not from the records, so changed weights take effect on a second run
    // without computing anything again.
    double total = 0.0;
    for (Row* r : done) total += *r->item->weight;
    if (!(total > 0.0)) {
      notes.push_back("no weighted average: the weights sum to 0");
      return "";
    }
    for (Row* r : done) r->weight = *r->item->weight / total;
    return "explicit";
  }
  if (withEnergy == 0) return "";
  if (withEnergy < n) {
    notes.push_back("no Boltzmann average: " + std::to_string(n - withEnergy) + " structure(s) have no energy");
    return "";
  }
  // Energies are brought to kJ/mol first, and the weights come back in the order of `done`, which
  // the loop below relies on.
  const double unit = energyUnitInKjPerMol(o.energyUnit);
  std::vector<double> energies;
  for (Row* r : done) energies.push_back(*r->item->energy * unit);
  const std::vector<double> w = boltzmannWeights(energies, temperature);
  for (std::size_t i = 0; i < done.size(); ++i) done[i]->weight = w[i];
  return "boltzmann";
}

// Expects rows whose status and record are already settled. Fills in their weights, writes the two
// summary files, prints the short report on `out` and returns the counts, from which runBatch
// chooses its last message.
Totals writeSummary(std::vector<Row>& rows, const BatchOptions& o, const Paths& paths, int computedNow, std::ostream& out) {
  Totals t;
  double temperature = std::nan("");
  for (const Row& r : rows) {
    if (r.status == "done") {
      ++t.done;
      // The first finished record that states a gas temperature supplies it; without one it stays
      // NaN.
      if (std::isnan(temperature)) temperature = numberIn((*r.record)["settings"]["temperature_K"]);
    } else if (r.status == "failed") {
      ++t.failed;
    } else {
      ++t.pending;
    }
  }
  std::vector<std::string> notes;
  // Must run before the table is built, since it sets the weights that the rows print.
  const std::string weighting = weigh(rows, o, temperature, notes);

  std::string csv =
      "id,file,structure,status,atoms,charge,mass_u,energy,weight,ccs_A2,ccs_se_A2,rotations,trajectories,"
      "mobility_cm2_per_Vs,K0_cm2_per_Vs,K0_se_cm2_per_Vs,seed,error\n";
  std::vector<Member> members;
  for (const Row& r : rows) {
    const BatchItem& item = *r.item;
    csv += csvCell(item.id) + "," + csvCell(item.file) + "," + std::to_string(item.structure) + "," + r.status + ",";
    if (r.status == "done") {
      const Json& run = (*r.record)["run"];
      const Json& res = run["results"];
      const double ccs = numberIn(res["ccs_A2"]), se = numberIn(res["ccs_std_error_A2"]);
      csv += std::to_string(run["atoms"].get<int>()) + "," + csvNumber(numberIn(run["ion"]["charge"])) + "," +
             csvNumber(numberIn(run["ion"]["mass_u"])) + "," + (item.energy ? showNumber(*item.energy) : "") + "," +
             csvNumber(r.weight) + "," + csvNumber(ccs) + "," + csvNumber(se) + "," +
             std::to_string(res["rotations"].get<long long>()) + "," + csvNumber(numberIn(res["trajectories_launched"])) + "," +
             csvNumber(numberIn(res["mobility_cm2_per_Vs"])) + "," + csvNumber(numberIn(res["reduced_mobility_cm2_per_Vs"])) +
             "," + csvNumber(numberIn(res["reduced_mobility_std_error"])) + "," + showNumber(numberIn((*r.record)["seed"])) +
             ",\n";
      // A finished structure without a finite cross section keeps its row in the table but stays
      // out of the statistics, as it does in weigh.
      if (std::isfinite(ccs)) {
        members.push_back({ccs, se, std::isfinite(r.weight) ? std::optional<double>(r.weight) : std::nullopt});
      }
    } else {
      // Keeps a row without a result at the 18 columns of the header: three commas leave atoms,
      // charge and mass_u empty, then comes the energy, and nine commas end that cell and leave
      // the eight from weight to K0_se_cm2_per_Vs empty. A new column must be added here as well.
      csv += ",,,";
      csv += item.energy ? showNumber(*item.energy) : "";
      csv += ",,,,,,,,," + showNumber(structureSeed(o.seed, item.id)) + "," + csvCell(r.error) + "\n";
    }
  }
  writeAtomically(paths.dir / "summary.csv", csv);

  const EnsembleSummary s = summarize(members);
  auto num = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  Json e = Json::object();
  e["structures"] = rows.size();
  e["done"] = t.done;
  e["computed_now"] = computedNow;
  e["failed"] = t.failed;
  e["pending"] = t.pending;
  e["ccs_count"] = s.count;
  e["ccs_mean_A2"] = num(s.mean);
  e["ccs_sd_A2"] = num(s.sd);
  e["ccs_min_A2"] = num(s.min);
  e["ccs_max_A2"] = num(s.max);
  e["ccs_mean_mc_se_A2"] = num(s.meanSe);
  e["weights"] = weighting.empty() ? Json(nullptr) : Json(weighting);
  if (weighting == "boltzmann") {
    e["energy_unit"] = o.energyUnit;
    e["temperature_K"] = temperature;
  }
  e["weighted_ccs_A2"] = s.weighted ? num(s.weightedMean) : Json(nullptr);
  e["weighted_ccs_se_A2"] = s.weighted ? num(s.weightedSe) : Json(nullptr);
  e["weighted_sd_A2"] = s.weighted ? num(s.weightedSd) : Json(nullptr);
  e["effective_structures"] = s.weighted ? num(s.effectiveCount) : Json(nullptr);
  e["notes"] = notes;
  writeAtomically(paths.dir / "ensemble.json", e.dump(2) + "\n");

  char line[512];
  std::snprintf(line, sizeof line, "batch: %zu structures in %s: %d done (%d computed now), %d failed, %d pending\n", rows.size(),
                paths.dir.string().c_str(), t.done, computedNow, t.failed, t.pending);
  out << line;
  if (s.count > 0) {
    std::snprintf(line, sizeof line, "CCS over %d structures: mean %.2f A^2 (Monte Carlo error %.2f), SD %.2f A^2, range %.2f to %.2f A^2\n",
                  s.count, s.mean, s.meanSe, s.sd, s.min, s.max);
    out << line;
  }
  if (s.weighted) {
    const std::string how = weighting == "explicit" ? std::string("with the given weights")
                                                    : "Boltzmann-weighted at " + showNumber(temperature) + " K (energies in " + o.energyUnit + ")";
    std::snprintf(line, sizeof line, "CCS %s: %.2f +/- %.2f A^2, weighted SD %.2f A^2, %.1f effective structures\n", how.c_str(),
                  s.weightedMean, s.weightedSe, s.weightedSd, s.effectiveCount);
    out << line;
  }
  for (const std::string& note : notes) out << note << "\n";
  return t;
}

// ---- progress --------------------------------------------------------------------------------
std::string duration(double seconds) {
  char text[32];
  const long s = static_cast<long>(seconds + 0.5);
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, (s / 60) % 60);
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lds", s);
  }
  return text;
}

// With 7 of 20 structures done, 7 * 30 / 20 gives 10 filled places out of 30. If these took 70
// seconds, the time left is 70 / 7 * 13 = 130 seconds, shown as "2m10s". With nothing to do the
// bar is full.
void drawProgress(std::ostream& err, int done, int total, int earlier, double elapsed, bool shared) {
  constexpr int width = 30;
  const int filled = total > 0 ? done * width / total : width;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(width - filled), '.');
  err << "\r[" << bar << "] " << done << "/" << total << " structures";
  if (shared) err << " of this rank";
  if (earlier > 0) err << " (" << earlier << " done before)";
  if (done > 0 && done < total) err << ", " << duration(elapsed / done * (total - done)) << " left";
  // Erases the rest of the line, so that a shorter text leaves no tail of the previous one.
  err << "\033[K" << std::flush;
}

// Exit codes ordered by how much they say: an interruption over a usage error over a failure.
int severity(int code) { return code == kExitInterrupted ? 3 : code == kExitUsage ? 2 : code == kExitOk ? 0 : 1; }
// Turns the largest severity among the structures and ranks back into an exit code. A code unknown
// to severity() comes back as kExitFailure.
int codeOf(int severity) { return severity == 3 ? kExitInterrupted : severity == 2 ? kExitUsage : severity == 1 ? kExitFailure : kExitOk; }

}  // namespace

// Runs on all ranks. Ranks other than 0 send their general messages to a discarded stream, so that
// each appears once.
int runBatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progressAllowed, const Comm& comm) {
  std::ostringstream discard;
  std::ostream& rootOut = comm.root() ? out : discard;
  std::ostream& rootErr = comm.root() ? err : discard;
  BatchOptions o;
  try {
    o = parseOptions(args);
  } catch (const Usage& u) {
    rootErr << kName << u.message << " (see quintarel batch --help)\n";
    return kExitUsage;
  }
  if (o.help) {
    rootOut << kHelp;
    return kExitOk;
  }

  // Every rank finds the same structures; rank 0 alone looks at the output folder and tells
  // the others what is left to do, so that they agree on it.
  std::vector<BatchItem> items;
  std::map<std::string, std::string> sha;  // file -> SHA-256
  try {
    InputOptions input = o.input;
    // Reading may take long, and the kernel's own interrupt does not act here. The catch below
    // asks stopWasRequested to tell an interruption from a real input error.
    input.interrupted = stopWasRequested;  // Ctrl-C while many files are read
    items = collectItems(o.inputs, input);
    for (const BatchItem& item : items) {
      // Each file is hashed once, however many of its structures are in the list. Later lookups of
      // `sha` rely on an entry for each item's file.
      if (!sha.count(item.file)) sha[item.file] = fileSha256(item.file);
    }
  } catch (const io::InputError& e) {
    if (stopWasRequested()) {
      rootErr << kName << "interrupted while reading the inputs; nothing computed\n";
      return kExitInterrupted;
    }
    rootErr << kName << e.what() << "\n";
    return kExitFailure;
  }
  const Paths paths{fs::path(o.output), fs::path(o.output) / "results"};
  std::string plan;  // "E<message>" or one letter per structure: 'd' done, 't' to do
  bool createdRecord = false;
  if (comm.root()) {
    try {
      std::error_code ec;
      fs::create_directories(paths.results, ec);
      if (ec) throw io::InputError("--output: cannot create '" + paths.results.string() + "': " + ec.message());
      Json batch = {{"program", "quintarel"}, {"version", kVersion}, {"seed", static_cast<std::uint64_t>(o.seed)}, {"arguments", o.recorded}};
      // A folder holds results of one version, seed and list of recorded arguments only. Because
      // the thread count is not recorded, a run started with -j 4 can be resumed with -j 8.
      if (const auto earlier = readJson(paths.dir / "batch.json")) {
        if ((*earlier)["version"] != batch["version"] || (*earlier)["seed"] != batch["seed"] ||
            (*earlier)["arguments"] != batch["arguments"]) {
          throw io::InputError("--output: " + paths.dir.string() + " holds results of other settings (" +
                               (*earlier)["arguments"].dump() + ", seed " + (*earlier)["seed"].dump() + ", version " +
                               (*earlier)["version"].dump() + "); choose another folder");
        }
      } else {
        writeAtomically(paths.dir / "batch.json", batch.dump(2) + "\n");
        // Remembers that batch.json is new, so that it can be taken back if the options turn out
        // to be invalid.
        createdRecord = true;
      }
      for (const BatchItem& item : items) {
        const auto record = readJson(paths.result(item));
        // The hash catches a file that was changed under the same name, and the id and number
        // catch a list that now means another structure.
        const bool done = record && (*record)["id"] == item.id && (*record)["structure"] == item.structure &&
                          (*record)["file_sha256"] == sha[item.file];
        if (record && !done) rootErr << kName << item.id << ": the earlier result is of another input; computing it again\n";
        plan += done ? 'd' : 't';
      }
    } catch (const io::InputError& e) {
      // The error goes into the plan instead of ending rank 0 here, because the other ranks wait
      // in the broadcast and must learn of it. A normal plan has only the letters 'd' and 't', so
      // a leading 'E' is unambiguous.
      plan = std::string("E") + e.what();
    }
  }
  plan = comm.broadcast(plan);
  if (!plan.empty() && plan[0] == 'E') {
    rootErr << kName << plan.substr(1) << "\n";
    return kExitFailure;
  }

  // The structures left to do, dealt out to the ranks in turn.
  std::vector<std::size_t> todo, mine;
  // The plan is read by position, which is why all ranks need the items in the same order.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (plan[i] == 't') todo.push_back(i);
  }
  // One structure left: its rotations are shared instead.
  const bool shareRotations = todo.size() == 1 && comm.size() > 1;
  for (std::size_t k = 0; k < todo.size(); ++k) {
    // Each rank works out its own share without further messages: with 5 structures and 2 ranks,
    // rank 0 takes entries 0, 2 and 4 and rank 1 takes 1 and 3. A lone structure goes to all
    // ranks.
    if (shareRotations || static_cast<int>(k % static_cast<std::size_t>(comm.size())) == comm.rank()) mine.push_back(todo[k]);
  }
  const Comm single;
  // Ranks that work on separate structures each get a communicator of one process, so that each
  // acts as root for its own records. Passing `comm` then would make them share rotations of
  // different structures.
  const Comm& shared = shareRotations ? comm : single;
  std::ostringstream unused;
  std::ostream& itemErr = shared.root() ? err : unused;
  const bool progress = progressAllowed && !o.quiet && comm.root();
  const int earlier = static_cast<int>(items.size() - todo.size());
  const auto started = std::chrono::steady_clock::now();
  int worst = 0, doneNow = 0;
  std::string stopMessage;
  if (progress) drawProgress(err, 0, static_cast<int>(mine.size()), earlier, 0.0, comm.size() > 1 && !shareRotations);
  ReadCache cache;
  for (std::size_t k = 0; k < mine.size(); ++k) {
    const BatchItem& item = items[mine[k]];
    Outcome r;
    try {
      // One cache serves the whole loop, so structures of the same file that follow each other can
      // use the file as already read.
      r = computeItem(o, item, sha[item.file], paths, itemErr, shared, cache);
    } catch (const io::InputError& e) {
      r = {kExitFailure, e.what()};
    } catch (const Json::exception& e) {
      r = {kExitFailure, std::string("unexpected result of the calculation: ") + e.what()};
    }
    // The bar ends without a line break, so it is wiped before a message for this structure is
    // printed.
    if (progress) err << "\r\033[K";
    // An ordinary failure concerns this structure alone: it is noted in the error file and the
    // loop goes on.
    if (r.code == kExitFailure) {
      if (shared.root()) {  // of ranks sharing a structure, rank 0 reports it
        err << kName << item.id << ": " << r.message << "\n";
        try {
          writeAtomically(paths.error(item), r.message + "\n");
        } catch (const io::InputError& e) {
          err << kName << e.what() << "\n";
        }
      }
    } else if (r.code != kExitOk) {
      // Other codes, a refused option or an interruption, would meet the following structures too,
      // so the loop ends. It leaves by `break` and not by `return`, because all ranks must reach
      // the collective calls below.
      stopMessage = r.message;
      worst = std::max(worst, severity(r.code));
      break;
    } else if (shared.root()) {
      // Counted only by the root of the sharing ranks: one structure computed by four ranks adds 1
      // to the total and not 4.
      ++doneNow;
    }
    worst = std::max(worst, severity(r.code));
    if (progress) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      drawProgress(err, static_cast<int>(k + 1), static_cast<int>(mine.size()), earlier, elapsed, comm.size() > 1 && !shareRotations);
    }
  }
  if (progress) err << "\r\033[K" << std::flush;
  // From here all ranks hold the same worst severity, so they return the same code unless rank 0
  // fails while writing the summary.
  worst = comm.maxOf(worst);
  double computed = 0.0;
  for (double v : comm.allGather({static_cast<double>(doneNow)})) computed += v;
  const int computedNow = static_cast<int>(computed);

  int code = codeOf(worst);
  if (comm.root()) {
    if (code == kExitUsage) {
      // The physical mode refused an option: the same for every structure. A folder this run
      // made holds no record of settings that were never used.
      err << kName << stopMessage << " (see quintarel --help)\n";
      std::error_code ec;
      // Without this, a second run with the corrected option would be refused because of the
      // settings in batch.json. If any structure was computed, the file stays, since it describes
      // that result.
      if (createdRecord && computedNow == 0) fs::remove(paths.dir / "batch.json", ec);
      return code;
    }
    std::vector<Row> rows;
    for (const BatchItem& item : items) {
      // The state is read back from the folder, which covers the results of the other ranks and of
      // earlier runs as well as those of this process.
      Row row{&item, "pending", readJson(paths.result(item)), "", std::nan("")};
      if (row.record && (*row.record)["file_sha256"] == sha[item.file]) {
        row.status = "done";
      } else {
        row.record.reset();
        // With neither a matching record nor an error file the structure stays "pending", as after
        // an interruption.
        if (fs::exists(paths.error(item))) {
          row.status = "failed";
          row.error = lastLine(readAll(paths.error(item)));
        }
      }
      rows.push_back(std::move(row));
    }
    try {
      // The summary is written after an interruption or failures too, and then covers what is
      // finished so far.
      const Totals t = writeSummary(rows, o, paths, computedNow, out);
      if (code == kExitInterrupted) {
        err << kName << "interrupted with " << t.pending << " of " << rows.size()
            << " structures left; run the same command again to resume\n";
      } else if (t.failed > 0) {
        err << kName << t.failed << " of " << rows.size() << " structures failed (see " << (paths.dir / "summary.csv").string()
            << "); a second run tries them again\n";
        code = kExitFailure;
      }
    } catch (const io::InputError& e) {
      err << kName << e.what() << "\n";
      return kExitFailure;
    }
  }
  return code;
}

}  // namespace qt::cli
