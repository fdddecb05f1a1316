/*
 * Builds the ion of one coordinate set: its radii, its charge and where that sits, the kernel's
 * atom table and its mass, each with a text saying where it came from. buildIon settles the radii
 * first, then takes one branch for the charge, fills the table and sums the mass last. For a
 * charge state on the atoms it calls basicSites, which chooses the atoms that carry a proton.
 * Radii, charges and table rows all share the atom order of the set, so one index serves them all.
 * Unusable input ends in io::failAt, with the atom's line where a single atom is at fault and 0
 * otherwise.
 */
#include "physical/ion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "io/input_error.h"
#include "io/reader_util.h"

namespace qt::physical {
namespace {

// The user's table first, then the model's, then the default radius plus the model's offset.
double elementRadius(const io::Element& element, const IonOptions& options) {
  if (const auto user = options.radii.find(element.symbol); user != options.radii.end()) return user->second;
  if (const auto model = options.modelRadii.find(element.symbol); model != options.modelRadii.end()) return model->second;
  // The offset moves default radii only. With an offset of 0.1 a default of 1.7 becomes 1.8, while
  // 1.7 from either table stays 1.7. A NaN default stays NaN, which atomRadius relies on.
  return element.radius + options.radiusOffset;
}

double atomRadius(const io::Structure& structure, const io::Atom& atom, const IonOptions& options, bool fromFile) {
  // A radius from the file needs no element, so this return has to precede the element check.
  if (fromFile) return atom.radius;
  if (atom.element.empty()) {
    io::failAt(structure.path, atom.line, "cannot tell the element of atom '" + atom.label + "' (needed for its radius)");
  }
  const io::Element* element = io::findElement(atom.element);
  const double radius = elementRadius(*element, options);
  // NaN stands for an element without a default radius. It is tested before the sign, because NaN
  // would fail that test too and give the wrong message.
  if (std::isnan(radius)) {
    io::failAt(structure.path, atom.line, std::string("no default radius for element ") + element->symbol +
                                              ": give one in a radius table (--radii FILE)");
  }
  // A negative offset can use up a small radius: 1.1 with an offset of -1.2 gives -0.1.
  if (!(radius > 0.0)) {
    io::failAt(structure.path, atom.line, std::string("the radius of element ") + element->symbol +
                                              " with the model's radius offset is not positive: give one with --radii FILE");
  }
  return radius;
}

// Coordinates beyond this (angstrom, after units and correction factors) are no ion: the
// kernel's sums over them overflow or lose every digit of the atoms' sizes.
constexpr double kMaxCoordinate = 1e6;

void checkPosition(const io::Structure& structure, const io::Atom& atom) {
  const std::pair<const char*, double> coordinates[] = {{"x", atom.x}, {"y", atom.y}, {"z", atom.z}};
  for (const auto& [axis, value] : coordinates) {
    // Written as a negated comparison so that NaN is refused too; a plain "greater than" would let
    // it through. Exactly 1e6 still passes.
    if (!(std::fabs(value) <= kMaxCoordinate)) {
      char text[160];
      std::snprintf(text, sizeof text, "%s coordinate %g A (after units and correction factor) lies beyond +/-%g A", axis,
                    value, kMaxCoordinate);
      io::failAt(structure.path, atom.line, text);
    }
  }
}

// Partial charges in files are rounded; a sum this close to a whole number is that number.
double totalFromPartials(double sum) {
  const double whole = std::round(sum);
  // A sum of 2.996 becomes 3, but 2.98 stays as it is. A sum near zero is never rounded to zero:
  // 0.004 stays 0.004, and buildIon then refuses it as a total.
  return (whole != 0.0 && std::fabs(sum - whole) <= 0.01) ? whole : sum;
}

std::string signedValue(double value, int digits) {
  char buffer[48];
  // The plus sign is always written, so 3 with no digits reads "+3".
  std::snprintf(buffer, sizeof buffer, "%+.*f", digits, value);
  return buffer;
}

// The match is exact and in capitals. The list also holds the residue names that force fields use
// for protonation states, such as HID and HIP, so an N-terminus under such a name is still found.
bool isAminoAcid(const std::string& residue) {
  static const char* const names[] = {"ALA", "ARG", "ASN", "ASP", "CYS", "GLN", "GLU", "GLY", "HIS", "ILE", "LEU",
                                      "LYS", "MET", "PHE", "PRO", "SER", "THR", "TRP", "TYR", "VAL", "SEC", "PYL",
                                      "MSE", "HID", "HIE", "HIP", "HSD", "HSE", "HSP", "LYN", "ASH", "GLH", "CYX", "CYM"};
  for (const char* name : names) {
    if (residue == name) return true;
  }
  return false;
}

// The basic site an atom is, if any: Lys NZ, Arg CZ (the centre of the guanidinium), His NE2.
bool isSideChainSite(const io::Atom& atom) {
  const std::string& r = atom.residue;
  if (r == "LYS" || r == "LYN") return atom.label == "NZ";
  if (r == "ARG") return atom.label == "CZ";
  if (r == "HIS" || r == "HID" || r == "HIE" || r == "HIP" || r == "HSD" || r == "HSE" || r == "HSP") return atom.label == "NE2";
  return false;
}

std::string siteLabel(const io::Atom& atom) {
  // Reads like "LYS A12 NZ".
  return atom.residue + " " + atom.chain + std::to_string(atom.residueNumber) + " " + atom.label;
}

double distance(const io::Atom& a, const io::Atom& b) {
  const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

[[noreturn]] void chargeFault(const io::Structure& structure, const std::string& what) { io::failAt(structure.path, 0, what); }

}  // namespace

// Collects the candidate sites, splits them into exposed and buried, then picks greedily until
// count are chosen. Returns atom indices in ascending order and fails if the structure has fewer
// sites than count. Remarks for the user are appended to notes, which buildIon puts into the
// placement text.
std::vector<std::size_t> basicSites(const io::CoordinateSet& set, int count, const std::string& path,
                                    std::vector<std::string>& notes) {
  const std::vector<io::Atom>& atoms = set.atoms;
  std::vector<std::size_t> sites;
  std::vector<std::size_t> heavy;
  std::string chainSeen;
  bool firstChain = true;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const io::Atom& a = atoms[i];
    // An atom whose element is unknown has an empty symbol and so counts as heavy.
    if (a.element != "H") heavy.push_back(i);
    // The N-terminus: the backbone N of the first residue of each chain, an amino acid.
    const bool newChain = firstChain || a.chain != chainSeen;
    // Only the previous chain is remembered, so a chain that resumes after another one is looked
    // at again. The amino acid test below keeps residues outside its list, such as water, from
    // giving an N-terminus there.
    if (newChain) {
      firstChain = false;
      chainSeen = a.chain;
      // Looks ahead through the consecutive atoms of this residue, because its N need not be the
      // first atom.
      for (std::size_t j = i; j < atoms.size() && atoms[j].chain == a.chain && atoms[j].residueNumber == a.residueNumber &&
                              atoms[j].residue == a.residue;
           ++j) {
        if (atoms[j].label == "N" && isAminoAcid(atoms[j].residue)) sites.push_back(j);
      }
    }
    if (isSideChainSite(a)) sites.push_back(i);
  }
  // The look-ahead can add a terminal N before a side-chain site that stands earlier in the file.
  // Sorting restores the file order and brings equal indices together, which std::unique needs.
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  if (sites.empty()) {
    io::failAt(path, 0, "--charge-placement basic: no basic site (Lys NZ, Arg CZ, His NE2, N-terminal N) in the structure");
  }
  // Past this check the two pools together hold at least count sites, so the selection below can
  // always be completed.
  if (static_cast<int>(sites.size()) < count) {
    io::failAt(path, 0, "--charge-state " + std::to_string(count) + ": the structure has only " + std::to_string(sites.size()) +
                            " basic sites (Lys, Arg, His, N-termini)");
  }
  // Exposure: heavy atoms within 10 A of the site.
  std::vector<std::size_t> exposed, buried;
  for (std::size_t s : sites) {
    int neighbours = 0;
    for (std::size_t h : heavy) {
      // The site is itself a heavy atom and must not count as its own neighbour. Hydrogens are
      // left out, so a structure gives the same result with or without them.
      if (h != s && distance(atoms[s], atoms[h]) < 10.0) ++neighbours;
    }
    (neighbours < kBuriedNeighbours ? exposed : buried).push_back(s);
  }
  // A shortage of exposed sites is reported, not refused: with 5 charges and 3 exposed sites, 2 go
  // to buried ones.
  if (static_cast<int>(exposed.size()) < count) {
    notes.push_back("only " + std::to_string(exposed.size()) + " of the basic sites are exposed; " +
                    std::to_string(count - static_cast<int>(exposed.size())) + " buried ones carry a charge too");
  }
  double cx = 0.0, cy = 0.0, cz = 0.0;
  for (std::size_t h : heavy) {
    cx += atoms[h].x;
    cy += atoms[h].y;
    cz += atoms[h].z;
  }
  // The lower bound of 1 keeps the division defined when there are no heavy atoms. The centroid is
  // a plain mean, not weighted by mass.
  const double nh = static_cast<double>(std::max<std::size_t>(heavy.size(), 1));
  // An empty atom that only carries the centroid's position, so that distance can be used on it.
  io::Atom centroid = io::makeAtom("", "", 0);
  centroid.x = cx / nh;
  centroid.y = cy / nh;
  centroid.z = cz / nh;
  std::vector<std::size_t> chosen;
  // Buried sites are tried only after the exposed pool is empty. The chosen list carries over, so
  // a buried site is still scored against the charges already placed.
  for (std::vector<std::size_t>* pool : {&exposed, &buried}) {
    while (static_cast<int>(chosen.size()) < count && !pool->empty()) {
      std::size_t best = 0;
      double bestScore = 0.0;
      for (std::size_t k = 0; k < pool->size(); ++k) {
        const io::Atom& candidate = atoms[(*pool)[k]];
        double score = 0.0;
        if (chosen.empty()) {
          // Negative, because the lowest score wins.
          score = -distance(candidate, centroid);  // the farthest first
        } else {
          // The sum of inverse distances stands for the Coulomb energy of like unit charges. A
          // candidate 5 and 20 A from two placed charges scores 0.2 + 0.05 = 0.25 and loses to one
          // 10 A from both, at 0.2. The floor avoids a division by zero for atoms at the same
          // place.
          for (std::size_t c : chosen) score += 1.0 / std::max(distance(candidate, atoms[c]), 1e-6);
        }
        // The first candidate sets the mark. The strict comparison leaves a tie with the earlier
        // atom, so the same file always gives the same sites.
        if (k == 0 || score < bestScore) {
          best = k;
          bestScore = score;
        }
      }
      chosen.push_back((*pool)[best]);
      pool->erase(pool->begin() + static_cast<std::ptrdiff_t>(best));
    }
  }
  // Back to file order, which is also the order in which buildIon lists the site labels.
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// The order of the charge branches is the order of precedence: a charge state, an equal spread,
// charges in the file, the default for bare formats, and last a given total at the centroid. Each
// branch sets the charge, its source and its placement, and onAtoms alone decides whether the
// table gets a charge column.
Ion buildIon(const io::Structure& structure, std::size_t setIndex, const IonOptions& options) {
  const io::CoordinateSet& set = structure.sets.at(setIndex);
  const int n = static_cast<int>(set.atoms.size());
  const bool userElementRadii = options.elementRadii || !options.radii.empty();
  if (userElementRadii && structure.format == io::Format::Table) {
    io::failAt(structure.path, 0, "a plain table has no element symbols, so its radii cannot come from an element table");
  }
  // Element radii apply to every atom when the user asks for them or the file has none.
  const bool everyAtomByElement = userElementRadii || !structure.hasRadii;
  // Otherwise the choice is made atom by atom. Where the model's radii go first, an atom without
  // an element still takes the file's radius, so one ion can mix both sources.
  const auto fromFile = [&](const io::Atom& atom) {
    return !everyAtomByElement && (!options.modelRadiiFirst || atom.element.empty());
  };

  Ion ion;
  // Radii first: a fault of an atom is named before any of the charges.
  std::vector<double> radii(static_cast<std::size_t>(n));
  bool fileRadii = false, elementRadii = false;
  for (int i = 0; i < n; ++i) {
    const io::Atom& atom = set.atoms[static_cast<std::size_t>(i)];
    const bool radiusFromFile = fromFile(atom);
    radii[static_cast<std::size_t>(i)] = atomRadius(structure, atom, options, radiusFromFile);
    (radiusFromFile ? fileRadii : elementRadii) = true;
  }
  double partialSum = 0.0;
  int charged = 0;
  for (const io::Atom& atom : set.atoms) {
    // NaN marks an atom without a charge, which differs from a charge of zero: a zero is counted
    // in charged and takes its share when a difference is spread.
    if (!std::isnan(atom.charge)) {
      partialSum += atom.charge;
      ++charged;
    }
  }
  ion.partialSum = partialSum;
  const bool equal = structure.equalCharges || set.charges == io::ChargeKind::Equal;
  // A structure made by hand (the Python and Octave front ends) says only hasCharges: partial.
  const bool partialByFlag = set.charges == io::ChargeKind::None && structure.hasCharges;
  // At least one real charge is required, whatever the file's kind says. This also keeps the
  // division by charged below from being one by zero.
  const bool fileCharges =
      (set.charges == io::ChargeKind::Partial || set.charges == io::ChargeKind::Formal || partialByFlag) && charged > 0;
  const bool formal = set.charges == io::ChargeKind::Formal;
  const char* kindName = formal ? "formal charges" : "partial charges";
  // Files that say nothing about chemistry, whose -z is the kernel's centroid charge.
  const bool bare = structure.format == io::Format::Xyz || structure.format == io::Format::Table || structure.format == io::Format::Mfj;
  const std::string centroidWhy = options.noCharges       ? "asked for (--charge-at-centroid)"
                                  : options.modelCentroid ? "the rule of model " + options.modelName
                                                          : "the file gives no charges, -z the total";

  std::vector<double> q(static_cast<std::size_t>(n));
  // Atoms without a charge keep NaN here, and it goes into the table's charge column unchanged.
  for (int i = 0; i < n; ++i) q[static_cast<std::size_t>(i)] = set.atoms[static_cast<std::size_t>(i)].charge;
  bool onAtoms = false;
  // The model's centroid rule is not consulted in this branch: the protons go on basic sites
  // unless the user asked for the centroid.
  if (options.chargeState) {
    const int z = *options.chargeState;
    // Giving both options is accepted as long as they name the same charge.
    if (options.charge && *options.charge != z) {
      io::failAt(structure.path, 0, "--charge-state " + std::to_string(z) + " contradicts --charge " + signedValue(*options.charge, 6));
    }
    ion.charge = z;
    ion.chargeSource = "charge state";
    const std::string replaced = fileCharges ? "; the file's " + std::string(kindName) + " are not used" : "";
    if (options.noCharges) {
      ion.chargePlacement = "at the centroid: " + centroidWhy + replaced;
    } else {
      std::vector<std::string> notes;
      const std::vector<std::size_t> sites = basicSites(set, z, structure.path, notes);
      // Clears the file's charges first; otherwise they would add to the protons and the column
      // would no longer sum to the charge state.
      std::fill(q.begin(), q.end(), std::numeric_limits<double>::quiet_NaN());
      for (std::size_t s : sites) {
        q[s] = 1.0;
        ion.chargeSites.push_back(siteLabel(set.atoms[s]));
      }
      onAtoms = true;
      ion.chargePlacement = std::to_string(z) + " protons on basic sites (--charge-placement basic: exposed Lys, Arg, His, "
                            "N-termini, greedy minimum Coulomb energy)" + replaced;
      for (const std::string& note : notes) ion.chargePlacement += "; " + note;
    }
  } else if (equal) {
    if (!options.charge) {
      chargeFault(structure, "the file spreads the charge equally over the atoms (MOBCAL 'equal') but gives no total: give it with --charge");
    }
    ion.charge = *options.charge;
    ion.chargeSource = "given, spread equally";
    onAtoms = !options.noCharges && !options.modelCentroid;
    // A charge of 10 over 4000 atoms gives 0.0025 each. With the charge at the centroid these
    // values are computed but never reach the table.
    for (double& value : q) value = ion.charge / n;
    ion.chargePlacement = onAtoms ? "spread equally over the atoms (MOBCAL 'equal')" : "at the centroid: " + centroidWhy;
  } else if (fileCharges) {
    const double fileTotal = totalFromPartials(partialSum);
    onAtoms = !options.noCharges && !options.modelCentroid;
    if (options.charge) {
      ion.charge = *options.charge;
      ion.chargeSource = "given";
      // The sum has to match the given charge only when the charges stay on the atoms; at the
      // centroid just the total counts. Formal charges are never rescaled, even when the option is
      // set.
      if (onAtoms && std::fabs(partialSum - ion.charge) > 0.01) {
        if (!options.rescaleCharges || formal) {
          chargeFault(structure, "the " + std::string(kindName) + " sum to " + signedValue(partialSum, 4) + ", not to the charge " +
                                     signedValue(ion.charge, 4) + " given: " +
                                     (formal ? std::string("place the charge with --charge-state Z --charge-placement basic, or drop --charge")
                                             : std::string("spread the difference over the atoms with --rescale-charges, or place the "
                                                           "charge with --charge-state Z --charge-placement basic")));
        }
        // With a charge of 10 given, a sum of 9.6 and 400 charged atoms, each gets 0.4 / 400 =
        // 0.001 more. Atoms without a charge stay without one.
        const double shift = (ion.charge - partialSum) / charged;
        for (double& value : q) {
          if (!std::isnan(value)) value += shift;
        }
      }
    } else {
      ion.charge = fileTotal;
      ion.chargeSource = formal ? "sum of formal charges" : "sum of partial charges";
      // A total this small is taken as no net charge, so the user has to state the ion's charge.
      if (ion.charge == 0.0 || std::fabs(ion.charge) < 0.01) {
        char sum[32];
        std::snprintf(sum, sizeof sum, "%f", partialSum);
        chargeFault(structure, std::string("the ") + kindName + " sum to " + sum +
                                   ": give the ion's charge with --charge (at the centroid with --charge-at-centroid), or "
                                   "--charge-state Z --charge-placement basic");
      }
    }
    // Repeats the conditions of the shift above, so the text mentions rescaling only when it took
    // place. A total taken from the file lies within 0.01 of the sum and never triggers it.
    const std::string rescaled = onAtoms && options.rescaleCharges && std::fabs(partialSum - ion.charge) > 0.01
                                     ? " (sum " + signedValue(partialSum, 4) + ", the difference spread over the " +
                                           std::to_string(charged) + " charged atoms by --rescale-charges)"
                                     : "";
    ion.chargePlacement = onAtoms ? std::string("on the atoms: the file's ") + kindName + rescaled
                                  : "at the centroid: " + centroidWhy + "; the total from the file's " + kindName;
  } else if (bare && !options.charge) {
    // The kernel's own convention for a table without a charge column: +1 at the centroid.
    // Said in the summary; files with chemistry (PDB, mmCIF, SDF, mol2) get no such default.
    ion.charge = 1.0;
    ion.chargeSource = "default";
    ion.chargePlacement = "at the centroid: the file gives no charges, +1 by default (give the charge with -z)";
  } else {
    if (!options.charge) {
      chargeFault(structure, "the file gives no charges: give the ion's charge with --charge Z and --charge-at-centroid, "
                             "or --charge-state Z --charge-placement basic");
    }
    // A format that describes chemistry gets no silent centroid: the user or the model has to ask
    // for it. Bare formats pass with the total alone.
    if (!bare && !options.noCharges && !options.modelCentroid) {
      chargeFault(structure, "the file gives no charges: say where the charge " + signedValue(*options.charge, 0) +
                                 " sits: --charge-at-centroid, or --charge-state Z --charge-placement basic (proteins)");
    }
    ion.charge = *options.charge;
    ion.chargeSource = "given";
    ion.chargePlacement = "at the centroid: " + centroidWhy;
  }
  ion.partialCharges = onAtoms;
  // The wording set by Ion itself remains for partial charges and for an equal spread.
  if (options.chargeState) {
    ion.onAtoms = "charges";
  } else if (formal && !equal) {
    ion.onAtoms = "formal charges";
  }

  AtomTable& t = ion.table;
  t.rows = n;
  // The column count tells the two layouts apart: x, y, z and radius, with the charge as a fifth
  // column only when it sits on the atoms.
  t.cols = ion.partialCharges ? 5 : 4;
  t.data.assign(static_cast<std::size_t>(t.rows) * t.cols, 0.0);
  for (int i = 0; i < n; ++i) {
    const io::Atom& atom = set.atoms[static_cast<std::size_t>(i)];
    checkPosition(structure, atom);
    t.data[static_cast<std::size_t>(i)] = atom.x;
    t.data[static_cast<std::size_t>(i + n)] = atom.y;
    t.data[static_cast<std::size_t>(i + 2 * n)] = atom.z;
    // Column-major, so column j of atom i is at i + j * n: with 100 atoms, the radius of atom 3 is
    // at 303.
    t.data[static_cast<std::size_t>(i + 3 * n)] = radii[static_cast<std::size_t>(i)];
    if (ion.partialCharges) t.data[static_cast<std::size_t>(i + 4 * n)] = q[static_cast<std::size_t>(i)];
  }

  // The flags record what was really used, so a mix is named as both. A set without atoms reads
  // "file".
  ion.radiusSource = !elementRadii ? "file" : !fileRadii ? options.elementRadiusSource : options.elementRadiusSource + " and file";

  // A given mass is taken as the whole ion's; no protons are added to it, even with a charge
  // state.
  if (options.ionMass) {
    ion.massU = *options.ionMass;
    ion.massSource = "given";
  } else {
    double mass = 0.0;
    bool known = true;
    for (const io::Atom& atom : set.atoms) {
      const io::Element* element = atom.element.empty() ? nullptr : io::findElement(atom.element);
      // One atom without a known element makes the whole mass unknown, since a partial sum would
      // pass for a real mass.
      if (element == nullptr) {
        known = false;
        break;
      }
      mass += element->weight;
    }
    // Infinity marks the unknown mass; finishCalculation tests for it when it asks for the
    // estimates.
    ion.massU = known ? mass : std::numeric_limits<double>::infinity();
    ion.massSource = !known ? "unknown" : set.elementsGuessed ? "elements guessed from atom names" : "elements";
    // The charge state's protons are added to the structure as it was given, wherever they sit.
    if (known && options.chargeState) {
      const double protons = *options.chargeState * kProtonMassU;
      ion.massU += protons;
      char text[96];
      std::snprintf(text, sizeof text, " + %d protons of --charge-state (%.3f u)", *options.chargeState, protons);
      ion.massSource += text;
    }
  }
  return ion;
}

}  // namespace qt::physical
