/*
 * Turns a SMILES string and an adduct name into minimised 3D conformers of the ion and picks the
 * ones to compute. adductMolecule edits the parsed molecule through ordered pattern tables and
 * adds hydrogens; conformers are then embedded, minimised one by one and stored in the ensemble in
 * embedding order. The selections are lists of indices into that order, so the ensemble's vectors
 * must stay parallel. Sorting by energy comes first, since the energy window, the compact choice
 * and the duplicate filter all walk the sorted list. Bad input and failed steps leave as
 * InputError through fail.
 */
#include "io/smiles.h"

#include <GraphMol/DistGeomHelpers/Embedder.h>
#include <GraphMol/ForceFieldHelpers/MMFF/AtomTyper.h>
#include <GraphMol/ForceFieldHelpers/MMFF/Builder.h>
#include <GraphMol/GraphMol.h>
#include <GraphMol/MolOps.h>
#include <GraphMol/SmilesParse/SmilesParse.h>
#include <GraphMol/SmilesParse/SmilesWrite.h>
#include <GraphMol/Substruct/SubstructMatch.h>
#include <ForceField/ForceField.h>
#include <Numerics/Alignment/AlignPoints.h>
#include <RDGeneral/RDLog.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>

#include "io/elements.h"
#include "io/input_error.h"
#include "io/reader_util.h"

namespace qt::io {
namespace {

[[noreturn]] void fail(const std::string& what) { throw InputError(what); }

// A site of the adduct rule: SMARTS in order of priority, with what the summary calls it.
struct SiteRule {
  // The first atom written in the pattern is the site itself, as firstSite reads only that one;
  // the atoms after it are context.
  const char* smarts;
  const char* what;
};

// [M+H]+: the most basic site takes the proton.
constexpr SiteRule kBasic[] = {
    {"[NX3;+0;!$(N-a);!$(N-[#6,#7,#15,#16]=[#6,#7,#8,#16]);!$(N-[#7,#8]);!$(N-C#N)]", "aliphatic amine N"},
    {"[NX2;+0]=[CX3]-[NX3;+0]", "amidine/guanidine imine N"},
    {"[nX2;+0]", "aromatic N with a lone pair (pyridine, imidazole)"},
    {"[NX2;+0;!$(N=[#7,#8])]", "imine N"},
    {"[NX3;+0;$(N-a);!$(N-[#6,#16]=[#8,#16])]", "aryl amine N"},
    {"[OX1;+0]=[#6]", "carbonyl O"},
    {"[OX1;+0]=[#15,#16]", "P=O/S=O oxygen"},
    {"[#7,#8;+0;!$(*=*)]", "N or O with a lone pair"},
};
// [M-H]-: the most acidic proton leaves.
constexpr SiteRule kAcidic[] = {
    {"[OX2H1;+0][CX3]=[OX1]", "carboxylic acid O"},
    {"[OX2H1;+0][#15,#16]=[OX1]", "phosphoric/sulfonic acid O"},
    {"[nH1;+0]", "aromatic NH (tetrazole, imidazole)"},
    {"[OX2H1;+0]c", "phenol O"},
    {"[NX3H1,NX3H2;+0][CX3,SX4]=[OX1]", "amide/sulfonamide N"},
    {"[SX2H1;+0]", "thiol S"},
    {"[OX2H1;+0]", "hydroxyl O"},
    {"[#7,#8;+0;!H0]", "N-H or O-H"},
};

// A zwitterion (a neutral SMILES with charged atoms: glycine as [NH3+]CC(=O)[O-]) is the same
// molecule as its uncharged form, and its adducts must be the same ions: [M+H]+ puts the
// proton on its anion, [M-H]- takes it from its cation, before any rule above.
constexpr SiteRule kAnion[] = {
    {"[OX1-][CX3]=[OX1]", "carboxylate O- of the zwitterion"},
    {"[OX1-][#15,#16]=[OX1]", "phosphate/sulfonate O- of the zwitterion"},
    {"[OX1-]", "O- of the zwitterion"},
    {"[#7-,#8-,#16-]", "anionic N, O or S of the zwitterion"},
};
// Each of these patterns, like those of kAcidic, demands at least one hydrogen on the site,
// because adductMolecule subtracts one from an unsigned count.
constexpr SiteRule kCation[] = {
    {"[NX4+;!H0]", "ammonium N-H of the zwitterion"},
    {"[NX3+;!H0]=[#6]", "amidinium/guanidinium/iminium N-H of the zwitterion"},
    {"[nH+]", "aromatic N-H+ of the zwitterion"},
    {"[#7+,#8+,#16+;!H0]", "cationic N-H, O-H or S-H of the zwitterion"},
};

// The first atom (by index) matched by the first rule that matches anything.
int firstSite(const RDKit::ROMol& mol, const SiteRule* begin, const SiteRule* end, std::string& what) {
  // Rule order outranks atom order: a match of the first rule at atom 9 beats a match of the
  // second at atom 0. The index only decides between matches of the same rule.
  for (const SiteRule* rule = begin; rule != end; ++rule) {
    std::unique_ptr<RDKit::ROMol> query(RDKit::SmartsToMol(rule->smarts));
    RDKit::SubstructMatchParameters params;
    // The cap has to exceed the matches a molecule can give, or the lowest index might be among
    // those cut off.
    params.maxMatches = 100000;
    int best = -1;
    for (const RDKit::MatchVectType& match : RDKit::SubstructMatch(mol, *query, params)) {
      // A match is a list of (pattern atom, molecule atom) pairs, and its front belongs to the
      // pattern's first atom.
      const int atom = match.front().second;
      if (best < 0 || atom < best) best = atom;
    }
    if (best >= 0) {
      what = rule->what;
      return best;
    }
  }
  return -1;
}

// The molecule of the adduct, hydrogens added.
std::unique_ptr<RDKit::RWMol> adductMolecule(const std::string& smiles, const std::string& adduct, std::string& site, int& charge,
                                             std::string& canonical) {
  std::unique_ptr<RDKit::RWMol> mol;
  try {
    mol.reset(RDKit::SmilesToMol(smiles));
  } catch (const std::exception& e) {
    fail("--smiles: '" + smiles + "' is not a SMILES RDKit can read: " + e.what());
  }
  // An unreadable SMILES can also come back as a null pointer, and an empty one parses to a
  // molecule without atoms.
  if (!mol || mol->getNumAtoms() == 0) fail("--smiles: '" + smiles + "' is not a SMILES RDKit can read");
  // This is the net charge, so a zwitterion passes as neutral: [NH3+]CC(=O)[O-] gives +1 - 1 = 0.
  const int given = RDKit::MolOps::getFormalCharge(*mol);
  const auto needNeutral = [&] {
    if (given != 0) {
      fail("--adduct " + adduct + ": the SMILES carries a charge of " + std::to_string(given) +
           " already; give the neutral molecule, or --adduct \"[M]+\" for a SMILES that is the ion");
    }
  };
  if (adduct == "[M+H]+") {
    needNeutral();
    std::string what;
    int atom = firstSite(*mol, std::begin(kAnion), std::end(kAnion), what);
    if (atom >= 0) {
      RDKit::Atom* a = mol->getAtomWithIdx(static_cast<unsigned>(atom));
      // Counted before setNoImplicit, after which implicit hydrogens would no longer be included.
      // For the carboxylate O of glycine the count goes from 0 to 1 and the charge from -1 to 0,
      // which leaves the ammonium as the ion's charge.
      const unsigned hydrogens = a->getTotalNumHs();
      a->setFormalCharge(a->getFormalCharge() + 1);
      a->setNoImplicit(true);
      a->setNumExplicitHs(hydrogens + 1);
    } else {
      atom = firstSite(*mol, std::begin(kBasic), std::end(kBasic), what);
      if (atom < 0) fail("--adduct [M+H]+: the molecule has no N or O to protonate");
      RDKit::Atom* a = mol->getAtomWithIdx(static_cast<unsigned>(atom));
      a->setFormalCharge(1);
      // An ordinary atom gains its proton by itself: with charge +1, sanitizeMol works out one
      // more implicit hydrogen (NH2 of methylamine becomes NH3+). Aromatic and bracketed atoms get
      // no such help and need the count written out, 0 + 1 for the N of pyridine.
      if (a->getIsAromatic() || a->getNoImplicit()) a->setNumExplicitHs(a->getTotalNumHs() + 1);
    }
    const RDKit::Atom* a = mol->getAtomWithIdx(static_cast<unsigned>(atom));
    site = "protonated " + std::string(a->getSymbol()) + " " + std::to_string(atom + 1) + " (" + what + ")";
    charge = 1;
  } else if (adduct == "[M-H]-") {
    needNeutral();
    std::string what;
    int atom = firstSite(*mol, std::begin(kCation), std::end(kCation), what);
    // Acidic sites are tried only when no cation carries a proton, so the zwitterion of glycine
    // loses one from N (3 to 2 hydrogens, charge +1 to 0) and keeps its carboxylate.
    if (atom < 0) atom = firstSite(*mol, std::begin(kAcidic), std::end(kAcidic), what);
    if (atom < 0) fail("--adduct [M-H]-: the molecule has no N-H, O-H or S-H to deprotonate");
    RDKit::Atom* a = mol->getAtomWithIdx(static_cast<unsigned>(atom));
    const unsigned hydrogens = a->getTotalNumHs();
    a->setFormalCharge(a->getFormalCharge() - 1);
    a->setNoImplicit(true);
    a->setNumExplicitHs(hydrogens - 1);
    site = "deprotonated " + std::string(a->getSymbol()) + " " + std::to_string(atom + 1) + " (" + what + ")";
    charge = -1;
  } else if (adduct == "[M+Na]+") {
    needNeutral();
    RDKit::Atom sodium(11);
    sodium.setFormalCharge(1);
    sodium.setNoImplicit(true);
    // The last argument leaves ownership here, so the molecule stores a copy and the local atom
    // may go out of scope. Sodium gets the last index at this point and no bond.
    mol->addAtom(&sodium, true, false);
    site = "Na+ added as an ion of its own; the force field places it";
    charge = 1;
  } else if (adduct == "[M]+") {
    if (given != 1) fail("--adduct [M]+: the SMILES must carry the charge +1 itself (e.g. C[N+](C)(C)C); this one has " + std::to_string(given));
    site = "the charge as the SMILES gives it";
    charge = 1;
  } else {
    fail("--adduct: '" + adduct + "' must be [M+H]+, [M+Na]+, [M]+ or [M-H]-");
  }
  try {
    // The order matters: sanitizeMol recomputes valences and implicit hydrogens after the edit,
    // the canonical SMILES is written while hydrogens are still implicit, and addHs then appends
    // them as atoms behind the existing ones, so the atom number in `site` stays valid.
    RDKit::MolOps::sanitizeMol(*mol);
    canonical = RDKit::MolToSmiles(*mol);
    RDKit::MolOps::addHs(*mol);
  } catch (const std::exception& e) {
    fail("--adduct " + adduct + ": RDKit cannot make a valid molecule of the adduct: " + e.what());
  }
  return mol;
}

// Indices in ascending order of all atoms beyond hydrogen. The sodium of [M+Na]+ is among them and
// so counts in the radius of gyration and in the RMSD.
std::vector<unsigned> heavyAtoms(const RDKit::ROMol& mol) {
  std::vector<unsigned> heavy;
  for (const RDKit::Atom* a : mol.atoms()) {
    if (a->getAtomicNum() > 1) heavy.push_back(a->getIdx());
  }
  return heavy;
}

// Root mean square distance from the centroid, each atom weighing the same whatever its mass: two
// atoms 2 angstrom apart give sqrt((1 + 1) / 2) = 1.
double radiusOfGyration(const RDKit::Conformer& conf, const std::vector<unsigned>& heavy) {
  double cx = 0, cy = 0, cz = 0;
  for (unsigned i : heavy) {
    cx += conf.getAtomPos(i).x;
    cy += conf.getAtomPos(i).y;
    cz += conf.getAtomPos(i).z;
  }
  const double n = static_cast<double>(heavy.size());
  cx /= n;
  cy /= n;
  cz /= n;
  double sum = 0;
  for (unsigned i : heavy) {
    const RDGeom::Point3D& p = conf.getAtomPos(i);
    sum += (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) + (p.z - cz) * (p.z - cz);
  }
  return std::sqrt(sum / n);
}

// Heavy-atom orderings equivalent by graph symmetry (at most 1000), as indices into `heavy`.
std::vector<std::vector<unsigned>> symmetryOrders(const RDKit::ROMol& mol) {
  RDKit::RWMol heavy(mol);
  std::vector<unsigned> hydrogens;
  for (const RDKit::Atom* a : mol.atoms()) {
    if (a->getAtomicNum() == 1) hydrogens.push_back(a->getIdx());
  }
  // Highest index first, because removing an atom renumbers those behind it. The others keep their
  // relative order, so index k of this copy is position k in the list from heavyAtoms.
  for (auto it = hydrogens.rbegin(); it != hydrogens.rend(); ++it) heavy.removeAtom(*it);
  RDKit::SubstructMatchParameters params;
  // Matching the molecule on itself covers the same atoms every time; with uniquify on, all these
  // mappings would collapse into one.
  params.uniquify = false;
  params.useChirality = false;
  params.maxMatches = 1000;
  std::vector<std::vector<unsigned>> orders;
  for (const RDKit::MatchVectType& match : RDKit::SubstructMatch(heavy, heavy, params)) {
    std::vector<unsigned> order(match.size());
    for (const auto& [query, atom] : match) order[static_cast<std::size_t>(query)] = static_cast<unsigned>(atom);
    orders.push_back(std::move(order));
  }
  if (orders.empty()) {
    std::vector<unsigned> identity(heavy.getNumAtoms());
    std::iota(identity.begin(), identity.end(), 0u);
    orders.push_back(std::move(identity));
  }
  return orders;
}

// Superposes y on x once per symmetry order and keeps the smallest RMSD, so that a turned phenyl
// ring or swapped equivalent atoms do not count as a difference. A squared residual sum of 4 over
// 16 atoms gives sqrt(4 / 16) = 0.5.
double heavyRmsd(const std::vector<RDGeom::Point3D>& x, const std::vector<RDGeom::Point3D>& y,
                 const std::vector<std::vector<unsigned>>& orders) {
  double best = std::numeric_limits<double>::infinity();
  RDGeom::Point3DConstPtrVect ref, probe;
  for (const RDGeom::Point3D& p : x) ref.push_back(&p);
  for (const std::vector<unsigned>& order : orders) {
    probe.clear();
    for (unsigned k : order) probe.push_back(&y[k]);
    RDGeom::Transform3D transform;
    const double ssr = RDNumeric::Alignments::AlignPoints(ref, probe, transform);
    // Rounding can leave a perfect fit with a tiny negative residual, whose square root would be
    // NaN.
    best = std::min(best, std::sqrt(std::max(ssr, 0.0) / static_cast<double>(x.size())));
  }
  return best;
}

}  // namespace

SmilesIon buildFromSmiles(const std::string& smiles, const std::string& adduct, int count, bool (*interrupted)(),
                          const SmilesProgress& progress) {
  RDLog::LogStateSetter quiet;  // RDKit's own messages would interleave with ours
  SmilesIon ion;
  ion.adduct = adduct;
  std::unique_ptr<RDKit::RWMol> mol = adductMolecule(smiles, adduct, ion.site, ion.charge, ion.smiles);

  // Typed once on the ion with its hydrogens and reused for every conformer, since the parameters
  // depend on atoms and bonds, not on coordinates.
  RDKit::MMFF::MMFFMolProperties props(*mol, "MMFF94");
  if (!props.isValid()) fail("--smiles: MMFF94 has no parameters for this ion (atom typing failed)");
  props.setMMFFDielectricModel(RDKit::MMFF::CONSTANT);
  props.setMMFFDielectricConstant(1.0);

  RDKit::DGeomHelpers::EmbedParameters params = RDKit::DGeomHelpers::ETKDGv3;
  params.randomSeed = static_cast<int>(kConformerSeed);
  params.numThreads = 1;
  // A negative threshold turns pruning off; near duplicates are dropped only after minimisation,
  // when their energies are known.
  params.pruneRmsThresh = -1.0;
  if (progress) progress("embedding", 0, count);
  std::vector<int> ids = RDKit::DGeomHelpers::EmbedMultipleConfs(*mol, static_cast<unsigned>(count), params);
  if (static_cast<int>(ids.size()) < count) {
    // Some embeddings fail (all of them for some long chains): the missing ones start from
    // random coordinates with the next seed.
    RDKit::RWMol extra(*mol);
    // The retry works on a copy because embedding clears the conformers a molecule already has.
    // With 97 of 100 embedded, it asks for 3 more.
    extra.clearConformers();
    params.randomSeed = static_cast<int>(kConformerSeed) + 1;
    params.useRandomCoords = true;
    for (int id : RDKit::DGeomHelpers::EmbedMultipleConfs(extra, static_cast<unsigned>(count) - ids.size(), params)) {
      // The molecule takes ownership of the new conformer and, through `true`, gives it a fresh
      // id, as the ids in the copy start again from 0.
      ids.push_back(static_cast<int>(mol->addConformer(new RDKit::Conformer(extra.getConformer(id)), true)));
    }
  }
  if (ids.empty()) fail("--smiles: ETKDG embedded no conformer of the ion");

  const std::vector<unsigned> heavy = heavyAtoms(*mol);
  ConformerEnsemble& e = ion.ensemble;
  if (interrupted != nullptr && interrupted()) fail("interrupted while building conformers");
  if (progress) progress("minimising", 0, static_cast<int>(ids.size()));
  for (int id : ids) {
    if (interrupted != nullptr && interrupted()) fail("interrupted while building conformers");
    // The final `false` keeps interactions between separate fragments. Without them the unbonded
    // sodium ion would feel no force from the molecule.
    std::unique_ptr<ForceFields::ForceField> ff(RDKit::MMFF::constructForceField(*mol, &props, 1.0e4, id, false));
    if (!ff) fail("--smiles: the MMFF94 force field could not be set up");
    ff->initialize();
    // minimize returns nonzero when it runs out of iterations; such a conformer is counted but
    // still used.
    e.notConverged += ff->minimize(kMaxIterations) != 0 ? 1 : 0;
    e.energies.push_back(ff->calcEnergy());
    // Read after minimize, which moves the atoms of this conformer in place.
    const RDKit::Conformer& conf = mol->getConformer(id);
    e.rg.push_back(radiusOfGyration(conf, heavy));
    std::vector<Atom> atoms;
    for (const RDKit::Atom* a : mol->atoms()) {
      const Element* element = findElement(a->getSymbol());
      if (element == nullptr) fail("--smiles: element " + a->getSymbol() + " is not in the element table");
      Atom atom = makeAtom(element->symbol, a->getSymbol() + std::to_string(a->getIdx() + 1), 0);
      const RDGeom::Point3D& p = conf.getAtomPos(a->getIdx());
      atom.x = p.x;
      atom.y = p.y;
      atom.z = p.z;
      if (a->getFormalCharge() != 0) atom.charge = a->getFormalCharge();
      atoms.push_back(std::move(atom));
    }
    e.conformers.push_back(std::move(atoms));
    if (progress) progress("minimising", static_cast<int>(e.conformers.size()), static_cast<int>(ids.size()));
  }

  // Selections, in energy order (ties by embedding order).
  std::vector<int> order(e.energies.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return e.energies[static_cast<std::size_t>(a)] < e.energies[static_cast<std::size_t>(b)]; });
  e.lowest = order.front();
  std::vector<int> window;
  for (int i : order) {
    // The lowest conformer has difference 0 and so heads the window. With the lowest at -10.0, one
    // at -7.5 is in and one at -6.9 is out.
    if (e.energies[static_cast<std::size_t>(i)] - e.energies[static_cast<std::size_t>(e.lowest)] <= kEnergyWindow) window.push_back(i);
  }
  e.compact = window.front();
  for (int i : window) {
    // The strict comparison leaves a tie with the conformer of lower energy.
    if (e.rg[static_cast<std::size_t>(i)] < e.rg[static_cast<std::size_t>(e.compact)]) e.compact = i;
  }
  const auto heavyPositions = [&](int i) {
    std::vector<RDGeom::Point3D> points;
    for (unsigned k : heavy) {
      const Atom& a = e.conformers[static_cast<std::size_t>(i)][k];
      points.emplace_back(a.x, a.y, a.z);
    }
    return points;
  };
  const std::vector<std::vector<unsigned>> orders = symmetryOrders(*mol);
  std::vector<std::vector<RDGeom::Point3D>> kept;
  // Each candidate is compared only with those already kept. If A-B and B-C are 0.3 apart and A-C
  // 0.6, B is dropped and C stays. The lowest is always kept, as nothing precedes it.
  for (int i : window) {
    const std::vector<RDGeom::Point3D> xi = heavyPositions(i);
    bool distinct = true;
    for (const auto& xk : kept) distinct = distinct && heavyRmsd(xk, xi, orders) >= kRmsdDuplicate;
    if (distinct) {
      e.boltzmann.push_back(i);
      kept.push_back(xi);
      if (static_cast<int>(e.boltzmann.size()) == kMaxBoltzmann) break;
    }
  }

  // The sets to compute: the Boltzmann set, and the compact conformer if it is not in it.
  ion.setConformer = e.boltzmann;
  // The compact conformer can be absent as a duplicate of a kept one or because the cap was
  // reached first, so there are at most 5 + 1 sets.
  if (std::find(e.boltzmann.begin(), e.boltzmann.end(), e.compact) == e.boltzmann.end()) ion.setConformer.push_back(e.compact);
  Structure& s = ion.structure;
  s.path = "SMILES " + smiles + " " + adduct;
  s.format = Format::Sdf;
  s.setKind = "conformer";
  for (int i : ion.setConformer) {
    CoordinateSet set;
    set.atoms = e.conformers[static_cast<std::size_t>(i)];
    set.number = i + 1;
    set.name = "conformer " + std::to_string(i + 1);
    set.charges = ChargeKind::Formal;
    char energy[32];
    // 17 significant digits let the double be read back exactly; the longest such text has 24
    // characters and fits the buffer.
    std::snprintf(energy, sizeof energy, "%.17g", e.energies[static_cast<std::size_t>(i)]);
    set.properties["MMFF94_energy_kcal_per_mol"] = energy;
    s.sets.push_back(std::move(set));
  }
  s.hasCharges = true;
  std::map<std::string, int> counts;
  for (const Atom& atom : e.conformers.front()) ++counts[atom.element];
  for (const char* first : {"C", "H"}) {
    if (counts.count(first) != 0) ion.formula += first + (counts[first] > 1 ? std::to_string(counts[first]) : "");
  }
  // The map is sorted by symbol, so what follows C and H is alphabetical: protonated glycine gives
  // C2H6NO2+. The sign needs no number, since each adduct branch sets the charge to +1 or -1.
  for (const auto& [symbol, n] : counts) {
    if (symbol != "C" && symbol != "H") ion.formula += symbol + (n > 1 ? std::to_string(n) : "");
  }
  ion.formula += ion.charge > 0 ? "+" : "-";
  return ion;
}

}  // namespace qt::io
