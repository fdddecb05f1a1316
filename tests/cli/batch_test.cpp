// quintarel batch: what a batch computes (inputs, ids, seeds), what it keeps (one record per
// structure, written as it is done, so that an interrupted batch resumes without losing or
// recomputing anything), and the statistics over the ensemble.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/app.h"
#include "cli/batch_inputs.h"
#include "cli/ensemble.h"
#include "cli/sha256.h"
#include "io/input_error.h"
#include "quintarel/quintarel.h"
#include "tests/cli/app_helpers.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using qt::cli::test::Outcome;
using qt::cli::test::run;

// Runs the batch command in this process into folders of its own and reads back what it leaves
// there: summary.csv, one JSON record per structure under results, and ensemble.json. The
// BatchPieces tests call the building blocks directly: digests, statistics, energies in comments
// and the expansion of inputs. The Batch tests build a command with batch, pass it to run and look
// up the outcome with rowOf and jsonAt. Because a structure's seed follows from the run's seed and
// the structure's id, results of separate runs can be compared for exact equality.
const std::string kFixtures = QUINTAREL_CLI_FIXTURES;

// A folder of the running test's own, emptied.
fs::path freshDir(const std::string& name) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  // The process id too: other checkouts may run the same tests at the same time.
  const fs::path dir = fs::path(testing::TempDir()) / (std::string("batch_") + test->test_suite_name() + "_" + test->name() + "_" +
                                                       name + "_" + std::to_string(::getpid()));
  // Process ids are reused, so an old folder of the same name may exist. Its records would count
  // as finished work and be resumed. Within one test the names must differ, because a second call
  // with the same name empties the first folder.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened gives an empty text and no error of its own. jsonAt then throws in
// the parser, and summaryRows returns no rows.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json jsonAt(const fs::path& path) { return Json::parse(slurp(path)); }

// summary.csv as rows of cells by column name.
std::vector<std::map<std::string, std::string>> summaryRows(const fs::path& dir) {
  std::istringstream in(slurp(dir / "summary.csv"));
  std::string line;
  std::getline(in, line);
  std::vector<std::string> names;
  std::stringstream header(line);
  // Cells end at each comma and quotes have no meaning here, so the lookup by name relies on cells
  // without commas up to the column being read.
  for (std::string cell; std::getline(header, cell, ',');) names.push_back(cell);
  std::vector<std::map<std::string, std::string>> rows;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> row;
    std::stringstream cells(line);
    std::string cell;
    for (const std::string& name : names) {
      // A line can run out of cells before the header does. When the stream has already reached
      // its end, getline leaves the string untouched, so without the clear the last value would be
      // repeated in the remaining columns.
      if (!std::getline(cells, cell, ',')) cell.clear();
      row[name] = cell;
    }
    rows.push_back(row);
  }
  return rows;
}

// A missing row is recorded as a failure but does not stop the test here. The caller gets an empty
// map, and its next at() throws.
std::map<std::string, std::string> rowOf(const fs::path& dir, const std::string& id) {
  for (const auto& row : summaryRows(dir)) {
    if (row.at("id") == id) return row;
  }
  ADD_FAILURE() << "no row " << id << " in " << dir;
  return {};
}

// Small, quick settings: a few hundred trajectories per rotation.
std::vector<std::string> batch(const fs::path& dir, std::vector<std::string> inputs, std::vector<std::string> extra = {}) {
  // The extra options go last, after the common ones. Tests that compare a batch result with a
  // single run must repeat the same -n 300 and -r 3, or the results would differ.
  std::vector<std::string> args{"batch"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  args.insert(args.end(), {"--output", dir.string(), "-n", "300", "-r", "3", "-q"});
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// These paths are built from kFixtures, which is defined above them in the same file and is
// therefore initialized first.
const std::string kWater = kFixtures + "/water_ion.xyz";
const std::string kAmmonium = kFixtures + "/ammonium.pdb";
const std::string kConformers = kFixtures + "/two_conformers.mfj";  // two structures

TEST(BatchPieces, Sha256OfKnownTexts) {
  // The lengths are chosen around the 64-byte block of the hash: nothing at all, a part of one
  // block, 56 bytes, where the closing mark and the 8-byte length no longer fit and a second block
  // is needed, and a million bytes over many blocks.
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(qt::cli::sha256Hex(text), digest) << text.size() << " bytes";
  // A file read in pieces gives the digest of its whole text.
  const fs::path file = freshDir("sha") / "a.txt";
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // it is hashed. It is the same text as the fourth case, whose digest is reused.
  std::ofstream(file) << std::string(1000000, 'a');
  EXPECT_EQ(qt::cli::fileSha256(file.string()), cases[3].second);
  EXPECT_THROW(qt::cli::fileSha256((file.parent_path() / "missing").string()), qt::io::InputError);
}

TEST(BatchPieces, EnsembleStatistics) {
  using qt::cli::Member;
  // Weights 1:2:1 of 100, 110, 130 with errors 1, 2, 3.
  const qt::cli::EnsembleSummary s = qt::cli::summarize({Member{100, 1, 1.0}, Member{110, 2, 2.0}, Member{130, 3, 1.0}});
  // The plain statistics ignore the weights: the mean is 340 / 3, about 113.33.
  EXPECT_NEAR(s.mean, 340.0 / 3.0, 1e-12);
  // The spread divides by the count less one: the squared deviations sum to about 466.67, half of
  // that is 233.33, and the root is about 15.28.
  EXPECT_NEAR(s.sd, std::sqrt(((100 - s.mean) * (100 - s.mean) + (110 - s.mean) * (110 - s.mean) + (130 - s.mean) * (130 - s.mean)) / 2.0), 1e-12);
  // The errors of the members are independent, so their squares add: 1 + 4 + 9 = 14, and the root
  // divided by 3 is about 1.247.
  EXPECT_NEAR(s.meanSe, std::sqrt(14.0) / 3.0, 1e-12);
  EXPECT_EQ(s.min, 100.0);
  EXPECT_EQ(s.max, 130.0);
  ASSERT_TRUE(s.weighted);
  // Weights are first scaled to a sum of one, here 0.25, 0.5 and 0.25, which gives 25 + 55 + 32.5
  // = 112.5. The factors below are these shares or their squares.
  EXPECT_NEAR(s.weightedMean, 112.5, 1e-12);
  EXPECT_NEAR(s.weightedSe, std::sqrt(0.0625 * 1 + 0.25 * 4 + 0.0625 * 9), 1e-12);
  // The weighted spread is taken around 112.5 and has no correction for the count: the terms sum
  // to 118.75, whose root is about 10.90.
  EXPECT_NEAR(s.weightedSd, std::sqrt(0.25 * 12.5 * 12.5 + 0.5 * 2.5 * 2.5 + 0.25 * 17.5 * 17.5), 1e-12);
  // The effective count is one over the sum of the squared shares, about 2.67 of the three
  // members. Equal weights would give 3.
  EXPECT_NEAR(s.effectiveCount, 1.0 / 0.375, 1e-12);
  // One member without a weight: no weighted average.
  EXPECT_FALSE(qt::cli::summarize({Member{100, 1, 1.0}, Member{110, 2, std::nullopt}}).weighted);

  // Energies RT ln 2 apart (kJ/mol) weigh 2:1 at T; a common offset changes nothing.
  const double T = 298.15, gap = 8.314462618e-3 * T * std::log(2.0);
  // The gap makes the second factor exp(-ln 2) = 1/2, so the shares are 1 / 1.5 and 0.5 / 1.5.
  const std::vector<double> w = qt::cli::boltzmannWeights({-1000.0, -1000.0 + gap}, T);
  EXPECT_NEAR(w[0], 2.0 / 3.0, 1e-12);
  EXPECT_NEAR(w[1], 1.0 / 3.0, 1e-12);
  // A tolerance of 0 asks for the exact factor. The unit's letter case is free, as the hartree of
  // a later test shows, but "kcal" without "/mol" is refused and not guessed.
  EXPECT_NEAR(qt::cli::energyUnitInKjPerMol("kcal/mol"), 4.184, 0);
  EXPECT_NEAR(qt::cli::energyUnitInKjPerMol("Hartree"), 2625.4996394799, 1e-9);
  EXPECT_NEAR(qt::cli::energyUnitInKjPerMol("eV"), 96.48533212, 1e-9);
  EXPECT_THROW(qt::cli::energyUnitInKjPerMol("kcal"), qt::io::InputError);
}

TEST(BatchPieces, EnergyOfAnXyzComment) {
  struct Case {
    const char* comment;
    const char* key;
    std::optional<double> energy;
  };
  // The key is found whatever its letter case and may be followed by an equals sign, a colon or a
  // blank. The number ends at the next blank, so the gnorm behind it is not read. A comment that
  // is nothing but a number counts without any key, whereas "frame 3" has neither the key nor a
  // number standing alone and gives no energy.
  const Case cases[] = {
      {"energy=-12.5", "energy", -12.5},       {" energy: -12.5 gnorm: 0.0003", "energy", -12.5},
      {"E -3.25 conformer 4", "E", -3.25},     {"Energy = 7", "energy", 7.0},
      {"   -25.123456  ", "energy", -25.123456}, {"frame 3", "energy", std::nullopt},
      {"energy=high", "energy", std::nullopt}, {"", "energy", std::nullopt},
  };
  // Comparing optionals also checks the cases without a value: an energy of 0 would not pass for a
  // missing one.
  for (const Case& c : cases) EXPECT_EQ(qt::cli::commentEnergy(c.comment, c.key), c.energy) << c.comment;
}

// Passes a pattern, a list and a file with several frames together, and checks the items made from
// them in order. Refusals and an interrupted collection follow.
TEST(BatchPieces, InputsExpandToStructuresWithUniqueIds) {
  const fs::path dir = freshDir("inputs");
  fs::copy_file(kWater, dir / "w1.xyz");
  fs::copy_file(kWater, dir / "w2.xyz");
  fs::copy_file(kConformers, dir / "conf.mfj");
  const std::string atoms = "O 0 0 0.115\nH 0 0.94 -0.268\nH 0.814 -0.47 -0.268\nH -0.814 -0.47 -0.268\n";
  // Only the second frame states an energy, so the first must come out without one.
  std::ofstream(dir / "frames.xyz") << "4\nframe 1\n" << atoms << "4\nenergy=-1.5\n" << atoms;
  // The list opens with a comment, puts a file name in quotes and leaves one charge empty, all of
  // which must be accepted.
  std::ofstream(dir / "list.csv") << "# a comment\nfile,id,charge,weight\nw1.xyz,first,2,0.5\n\"conf.mfj\",c,,1\n";
  const auto items = qt::cli::collectItems({(dir / "w*.xyz").string(), (dir / "list.csv").string(), (dir / "frames.xyz").string()}, {});
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  // A file with one structure takes its stem as id, and a file with several adds # and the number.
  // An id from the list replaces the stem, so "c" for two conformers becomes c#1 and c#2. The
  // order follows the arguments.
  EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w2", "first", "c#1", "c#2", "frames#1", "frames#2"}));
  EXPECT_EQ(items[2].file, (dir / "w1.xyz").string());  // relative to the list
  EXPECT_EQ(items[2].charge, 2.0);
  EXPECT_EQ(items[2].weight, 0.5);
  EXPECT_EQ(items[4].structure, 2);
  EXPECT_EQ(items[6].energy, -1.5);
  EXPECT_FALSE(items[5].energy.has_value());

  std::ofstream(dir / "bad_column.csv") << "file,colour\nw1.xyz,red\n";
  std::ofstream(dir / "bad_charge.csv") << "file,charge\nw1.xyz,two\n";
  std::ofstream(dir / "bad_structure.csv") << "file,structure\nconf.mfj,3\n";
  // The second entry names one file twice. Both would get the id w1, and since the id names the
  // record, the collision must be refused.
  const std::pair<std::vector<std::string>, const char*> refusals[] = {
      {{(dir / "none*.xyz").string()}, "no file matches"},
      {{(dir / "w1.xyz").string(), (dir / "w1.xyz").string()}, "is also the id of"},
      {{(dir / "bad_column.csv").string()}, "bad_column.csv:1: unknown column 'colour'"},
      {{(dir / "bad_charge.csv").string()}, "bad_charge.csv:2: charge 'two' is not a number"},
      {{(dir / "bad_structure.csv").string()}, "structure 3 is none of the 2 structure(s) of"},
      {{(dir / "missing.pdb").string()}, "missing.pdb"},
  };
  // Ctrl-C while the inputs are read stops the collection; it is no fault of a file.
  qt::cli::InputOptions stop;
  // Answers yes at the first question, so the collection must stop even though the file given is
  // valid.
  stop.interrupted = [] { return true; };
  try {
    qt::cli::collectItems({(dir / "w1.xyz").string()}, stop);
    // Reached only when nothing was thrown. Without it, a call that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "not interrupted";
  } catch (const qt::io::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("interrupted while reading the inputs"), std::string::npos) << e.what();
  }
  for (const auto& [inputs, message] : refusals) {
    try {
      qt::cli::collectItems(inputs, {});
      ADD_FAILURE() << "accepted: " << message;
    } catch (const qt::io::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(Batch, UsageErrorsAreOneLine) {
  const fs::path dir = freshDir("usage");
  // Apart from the row without any input, each command names a valid file, which leaves one fault
  // per row. --set and --json belong to the run of a single file and are refused here.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"batch", kWater}, "--output"},
      {{"batch", "--output", dir.string()}, "INPUT"},
      {{"batch", kWater, "-o", dir.string(), "--set", "2"}, "--set"},
      {{"batch", kWater, "-o", dir.string(), "--json"}, "--json"},
      {{"batch", kWater, "-o", dir.string(), "--energy-unit", "cal"}, "--energy-unit"},
      {{"batch", kWater, "-o", dir.string(), "--seed", "-3"}, "--seed"},
      {{"batch", kWater, "-o", dir.string(), "-n", "300", "-r", "2", "--bogus"}, "--bogus"},
      {{"batch", kWater, "-o", dir.string(), "-n", "300", "-r", "2", "--gas", "Xe"}, "--gas"},
  };
  for (const auto& [args, message] : cases) qt::cli::test::expectRefusal(run(args), qt::cli::kExitUsage, message);
  EXPECT_EQ(run({"batch", "--help"}).code, 0);
}

TEST(Batch, EachStructureHasItsOwnSeedWhateverElseIsInTheBatch) {
  // The two batches share three structures, but the second adds another file and reverses the
  // order. Equal results show that neither the position nor the neighbours enter a seed.
  const fs::path small = freshDir("small"), large = freshDir("large");
  ASSERT_EQ(run(batch(small, {kWater, kConformers})).code, 0);
  ASSERT_EQ(run(batch(large, {kAmmonium, kConformers, kWater})).code, 0);
  for (const char* id : {"water_ion", "two_conformers#1", "two_conformers#2"}) {
    const auto a = rowOf(small, id), b = rowOf(large, id);
    EXPECT_EQ(a.at("ccs_A2"), b.at("ccs_A2")) << id;
    EXPECT_EQ(a.at("ccs_se_A2"), b.at("ccs_se_A2")) << id;
    // The 1 is the run seed that applies when --seed is not given. The cast makes the text a whole
    // number, as the column writes it.
    EXPECT_EQ(a.at("seed"), std::to_string(static_cast<long long>(qt::cli::structureSeed(1, id)))) << id;
  }
  // Both structures come from one file, so the difference must come from the id.
  EXPECT_NE(rowOf(small, "two_conformers#1").at("seed"), rowOf(small, "two_conformers#2").at("seed"));
  // Another run seed, other results.
  const fs::path other = freshDir("other");
  // The id stays the same and only the run seed changes, which must lead to other trajectories and
  // another value.
  ASSERT_EQ(run(batch(other, {kWater}, {"--seed", "7"})).code, 0);
  EXPECT_NE(rowOf(other, "water_ion").at("ccs_A2"), rowOf(small, "water_ion").at("ccs_A2"));
}

TEST(Batch, RecordsSayWhereEveryResultComesFrom) {
  const fs::path dir = freshDir("records");
  const Outcome r = run(batch(dir, {kConformers}, {"--gas", "He"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("2 done (2 computed now)"), std::string::npos) << r.out;
  // The record carries the structure's id as its file name, the # included.
  const Json j = jsonAt(dir / "results" / "two_conformers#2.json");
  EXPECT_EQ(j["file_sha256"], qt::cli::fileSha256(kConformers));
  EXPECT_EQ(j["structure"], 2);
  EXPECT_EQ(j["program"]["version"], qt::cli::kVersion);
  EXPECT_FALSE(j["program"]["commit"].get<std::string>().empty());
  // No model was named, so the choice follows from the gas.
  EXPECT_EQ(j["model"]["name"], "he-2027.1");
  EXPECT_EQ(j["settings"]["gas"], "He");
  EXPECT_EQ(j["settings"]["seed"].get<double>(), qt::cli::structureSeed(1, "two_conformers#2"));
  EXPECT_EQ(j["run"]["set"], 2);
  // One value per rotation, and batch asks for three.
  EXPECT_EQ(j["run"]["results"]["ccs_per_rotation_A2"].size(), 3u);
  EXPECT_EQ(j["timestamp"].get<std::string>().size(), 20u);  // 2026-01-02T03:04:05Z
  // The record's result is the physical mode's for that structure and seed.
  const Outcome single = run({kConformers, "--set", "2", "--seed", rowOf(dir, "two_conformers#2").at("seed"), "--gas", "He",
                              "-n", "300", "-r", "3", "--json"});
  ASSERT_EQ(single.code, 0);
  // The comparison is exact and holds because the single run repeats the record's seed, gas,
  // trajectories and rotations. With --set there is one run in the output, at index 0.
  EXPECT_EQ(Json::parse(single.out)["runs"][0]["results"]["ccs_A2"], j["run"]["results"]["ccs_A2"]);
}

// Compares a batch computed in one go with the same batch reached in stages, then checks the cases
// that must not simply be resumed: other settings and a changed input file.
TEST(Batch, SecondRunResumesWithoutRecomputing) {
  const fs::path whole = freshDir("whole"), parts = freshDir("parts");
  const std::vector<std::string> inputs{kWater, kAmmonium, kConformers};
  ASSERT_EQ(run(batch(whole, inputs)).code, 0);

  // Interrupted before the first structure: nothing done, every structure pending.
  Quintarel_requestInterrupt();
  // The request was made before the run starts, so the run collects the inputs, computes nothing
  // and still writes a summary. It also uses up the request, since the next runs finish with code
  // 0.
  const Outcome stopped = run(batch(parts, inputs));
  EXPECT_EQ(stopped.code, qt::cli::kExitInterrupted);
  EXPECT_NE(stopped.err.find("run the same command again to resume"), std::string::npos) << stopped.err;
  for (const auto& row : summaryRows(parts)) EXPECT_EQ(row.at("status"), "pending");

  // A run that leaves one structure out, then the whole batch: only that one is computed.
  ASSERT_EQ(run(batch(parts, {kWater, kConformers})).code, 0);
  // The time of the record is kept to show that the next run does not write it again.
  const fs::file_time_type kept = fs::last_write_time(parts / "results" / "water_ion.json");
  const Outcome resumed = run(batch(parts, inputs));
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  // The inputs hold four structures: one water ion, one ammonium and two conformers. The ammonium
  // alone was left out before.
  EXPECT_NE(resumed.out.find("4 done (1 computed now)"), std::string::npos) << resumed.out;
  EXPECT_EQ(fs::last_write_time(parts / "results" / "water_ion.json"), kept);
  // The files must agree byte for byte, so neither the order of computing nor the earlier stop may
  // show in the summary.
  EXPECT_EQ(slurp(parts / "summary.csv"), slurp(whole / "summary.csv"));
  // A temporary name left here would mean that a record was not completed and moved to its final
  // name.
  for (const auto& entry : fs::directory_iterator(parts / "results")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << "left behind: " << entry.path();
  }

  // Other settings in the same folder are refused, not mixed in.
  const Outcome mixed = run(batch(parts, inputs, {"--gas", "He"}));
  EXPECT_EQ(mixed.code, qt::cli::kExitFailure);
  EXPECT_NE(mixed.err.find("holds results of other settings"), std::string::npos) << mixed.err;
  // A changed input file is computed again.
  const fs::path copy = freshDir("copy");
  // The test changes the file, so it works on a copy and leaves the shared fixture alone.
  fs::copy_file(kWater, copy / "water_ion.xyz");
  const fs::path dir = freshDir("changed");
  ASSERT_EQ(run(batch(dir, {(copy / "water_ion.xyz").string()})).code, 0);
  // An empty line at the end changes the digest but not the ion. The record must therefore be
  // recomputed because of the file's bytes, although the path and the id are the same.
  std::ofstream(copy / "water_ion.xyz", std::ios::app) << "\n";
  const Outcome again = run(batch(dir, {(copy / "water_ion.xyz").string()}));
  EXPECT_NE(again.out.find("1 done (1 computed now)"), std::string::npos) << again.out;
  EXPECT_EQ(jsonAt(dir / "results" / "water_ion.json")["file_sha256"], qt::cli::fileSha256((copy / "water_ion.xyz").string()));
}

// One unreadable structure must not stop the others: the water ion is finished, the faulty one
// gets its reason in the summary, and the exit code still reports a failure.
TEST(Batch, FailedStructureIsReportedAndTriedAgain) {
  const fs::path dir = freshDir("failed"), files = freshDir("files");
  std::ofstream(files / "bad.xyz") << "1\nunknown element\nXq 0 0 0\n";
  const Outcome r = run(batch(dir, {kWater, (files / "bad.xyz").string()}));
  EXPECT_EQ(r.code, qt::cli::kExitFailure);
  EXPECT_NE(r.err.find("bad: "), std::string::npos) << r.err;
  EXPECT_EQ(rowOf(dir, "bad").at("status"), "failed");
  EXPECT_NE(rowOf(dir, "bad").at("error").find("Xq"), std::string::npos);
  EXPECT_EQ(rowOf(dir, "water_ion").at("status"), "done");
  // Opening the stream this way replaces the old content. The path and the id stay the same, so
  // the second run meets the earlier failure and must try again.
  std::ofstream(files / "bad.xyz") << "1\nfixed\nNa 0 0 0\n";
  const Outcome again = run(batch(dir, {kWater, (files / "bad.xyz").string()}));
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(rowOf(dir, "bad").at("status"), "done");
  // After success no error note may remain beside the record, or the structure would look both
  // failed and done.
  EXPECT_FALSE(fs::exists(dir / "results" / "bad.error"));
}

TEST(Batch, WeightedAverageOverTheEnsemble) {
  const fs::path dir = freshDir("weights"), list = freshDir("list");
  // The inputs are copied beside the list because file names in a list are relative to it.
  fs::copy_file(kWater, list / "water_ion.xyz");
  fs::copy_file(kAmmonium, list / "ammonium.pdb");
  // Energies 1 kcal/mol apart, per-structure charge from the list.
  std::ofstream(list / "energies.csv") << "file,id,energy,charge\nwater_ion.xyz,w,-10,\nammonium.pdb,a,-9,2\n";
  const Outcome r = run(batch(dir, {(list / "energies.csv").string()}, {"-T", "300"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Boltzmann-weighted at 300 K"), std::string::npos) << r.out;
  const Json e = jsonAt(dir / "ensemble.json");
  // One kcal/mol is 4.184 kJ/mol and RT at 300 K is about 2.494 kJ/mol, so the second factor is
  // exp(-1.677), about 0.187. The shares are about 0.843 and 0.157.
  const std::vector<double> w = qt::cli::boltzmannWeights({-10 * 4.184, -9 * 4.184}, 300.0);
  const double a = std::stod(rowOf(dir, "w").at("ccs_A2")), b = std::stod(rowOf(dir, "a").at("ccs_A2"));
  EXPECT_NEAR(e["weighted_ccs_A2"].get<double>(), w[0] * a + w[1] * b, 1e-9);
  EXPECT_NEAR(std::stod(rowOf(dir, "w").at("weight")), w[0], 1e-15);
  // The charge in the list takes the place of the one in the file. The other row leaves it empty
  // and keeps the file's own.
  EXPECT_EQ(rowOf(dir, "a").at("charge"), "2");
  EXPECT_EQ(e["weights"], "boltzmann");

  // Explicit weights win over energies.
  std::ofstream(list / "weights.csv") << "file,id,energy,weight\nwater_ion.xyz,w,-10,3\nammonium.pdb,a,-9,1\n";
  const fs::path explicitDir = freshDir("explicit");
  ASSERT_EQ(run(batch(explicitDir, {(list / "weights.csv").string()})).code, 0);
  const Json x = jsonAt(explicitDir / "ensemble.json");
  EXPECT_EQ(x["weights"], "explicit");
  const double xa = std::stod(rowOf(explicitDir, "w").at("ccs_A2")), xb = std::stod(rowOf(explicitDir, "a").at("ccs_A2"));
  // Weights of 3 and 1 give shares of 0.75 and 0.25. The energies in the same list would give
  // about 0.84 and 0.16, so the two rules cannot be confused.
  EXPECT_NEAR(x["weighted_ccs_A2"].get<double>(), 0.75 * xa + 0.25 * xb, 1e-9);
}

// The structures of a file are the coordinate sets the physical mode's readers find: SDF
// molecules, xyz frames, PDB models numbered as the file numbers them; each with the charge
// its file gives it, and the energies the file states.
TEST(Batch, StructuresComeFromTheReadersNumberedAsTheFileNumbersThem) {
  const std::string sdf = kFixtures + "/ethylammonium_conformers.sdf", xyz = kFixtures + "/hydronium_frames.xyz",
                    pdb = kFixtures + "/ammonium_models_3_7.pdb";
  const fs::path dir = freshDir("readers");
  const Outcome r = run(batch(dir, {sdf, xyz, pdb}));
  ASSERT_EQ(r.code, 0) << r.err;
  const auto rows = summaryRows(dir);
  std::vector<std::string> ids, structures;
  for (const auto& row : rows) {
    ids.push_back(row.at("id"));
    structures.push_back(row.at("structure"));
    EXPECT_EQ(row.at("charge"), "1") << row.at("id");  // formal (SDF M  CHG, PDB 79-80) or partial (xyz column)
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ethylammonium_conformers#1", "ethylammonium_conformers#2", "ethylammonium_conformers#3",
                                           "hydronium_frames#1", "hydronium_frames#2", "hydronium_frames#3",
                                           "ammonium_models_3_7#3", "ammonium_models_3_7#7"}));
  // The PDB models keep the numbers 3 and 7 of their file, while the SDF molecules and xyz frames
  // are counted from one.
  EXPECT_EQ(structures, (std::vector<std::string>{"1", "2", "3", "1", "2", "3", "3", "7"}));
  EXPECT_EQ(rowOf(dir, "ethylammonium_conformers#2").at("energy"), "-0.9314");  // <Energy>, letter case ignored
  EXPECT_EQ(rowOf(dir, "hydronium_frames#3").at("energy"), "-76.399");          // a comment that is one number
  EXPECT_EQ(rowOf(dir, "ammonium_models_3_7#7").at("energy"), "");
  // The PDB models state no energy, and weights for only a part of the ensemble would be
  // misleading, so there are none.
  EXPECT_EQ(jsonAt(dir / "ensemble.json")["weights"], nullptr);  // not every structure has an energy
  // Model 7 is the file's MODEL 7, as --set 7 reads it.
  const auto model7 = rowOf(dir, "ammonium_models_3_7#7");
  const Outcome single = run({pdb, "--set", "7", "--seed", model7.at("seed"), "-n", "300", "-r", "3", "--json"});
  ASSERT_EQ(single.code, 0) << single.err;
  EXPECT_EQ(Json::parse(single.out)["runs"][0]["results"]["ccs_A2"],
            jsonAt(dir / "results" / "ammonium_models_3_7#7.json")["run"]["results"]["ccs_A2"]);
  // Guards the comparison above: if both numbers led to the same model, their results could still
  // agree with the single run.
  EXPECT_NE(model7.at("ccs_A2"), rowOf(dir, "ammonium_models_3_7#3").at("ccs_A2"));

  // Boltzmann weights from the file's energies, at the gas temperature.
  const struct {
    std::string file;
    std::vector<std::string> extra;
    std::vector<double> energies;  // kJ/mol
    double temperature;
    const char* id;
  } weighted[] = {
      {sdf, {"-T", "400"}, {-1.6314 * 4.184, -0.9314 * 4.184, -0.2314 * 4.184}, 400.0, "ethylammonium_conformers#"},
      {xyz, {"--energy-unit", "hartree"}, {-76.4012 * 2625.4996394799, -76.4005 * 2625.4996394799, -76.3990 * 2625.4996394799}, 298.15,
       "hydronium_frames#"},
  };
  for (const auto& c : weighted) {
    // The folder is named after the input, so the two cases do not empty each other's results.
    const fs::path out = freshDir(fs::path(c.file).stem().string());
    const Outcome w = run(batch(out, {c.file}, c.extra));
    ASSERT_EQ(w.code, 0) << w.err;
    EXPECT_EQ(jsonAt(out / "ensemble.json")["weights"], "boltzmann") << c.file;
    EXPECT_EQ(jsonAt(out / "ensemble.json")["temperature_K"].get<double>(), c.temperature) << c.file;
    // For the SDF file at 400 K the steps of 0.7 kcal/mol give factors of 1, about 0.415 and
    // 0.172, hence shares of about 0.630, 0.261 and 0.108.
    const std::vector<double> expected = qt::cli::boltzmannWeights(c.energies, c.temperature);
    for (std::size_t k = 0; k < expected.size(); ++k) {
      EXPECT_NEAR(std::stod(rowOf(out, c.id + std::to_string(k + 1)).at("weight")), expected[k], 1e-9) << c.file << " " << k + 1;
    }
  }

  // A CSV list picks a structure by the file's number; one the file lacks is refused.
  const fs::path list = freshDir("list");
  std::ofstream(list / "models.csv") << "file,structure\n" << pdb << ",7\n";
  std::ofstream(list / "missing.csv") << "file,structure\n" << pdb << ",1\n";
  const auto items = qt::cli::collectItems({(list / "models.csv").string()}, {});
  ASSERT_EQ(items.size(), 1u);
  // The id keeps the #7 although the list picks a single structure, so it is the same id, and
  // leads to the same seed, as when the whole file is given.
  EXPECT_EQ(items[0].id, "ammonium_models_3_7#7");
  EXPECT_EQ(items[0].structure, 7);
  try {
    // The file does have a first structure, but its number is 3. Asking for 1 must be refused
    // instead of being read as a position.
    qt::cli::collectItems({(list / "missing.csv").string()}, {});
    ADD_FAILURE() << "structure 1 accepted";
  } catch (const qt::io::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.csv:2: structure 1 is none of the 2 structure(s) of " + pdb + " (3, 7)"), std::string::npos)
        << e.what();
  }
}

}  // namespace
