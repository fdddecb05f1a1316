// Charge summary, bounding boxes, the rule that starts the search, and the extreme atoms.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "domain_fixture.h"

namespace {

using qt::testing::Atom;
using qt::testing::kNoCharge;
using qt::testing::Scene;

struct SummaryCase {
  std::vector<double> charges;
  int n_charged;
  int many_charges;
};
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.charges.size() << " atoms"; }

class ChargeSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(ChargeSummary, CountsOnesAndSquares) {
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < GetParam().charges.size(); ++i) {
    atoms.push_back({2.0 * static_cast<double>(i), 1.0, -1.0, 1.5, GetParam().charges[i]});
  }
  Scene scene(atoms, 3.0);
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  EXPECT_EQ(d.n_charged, GetParam().n_charged);
  EXPECT_EQ(d.many_charges, GetParam().many_charges);
  ASSERT_EQ(qt::rows(d.charge_ones), d.n_charged);
  ASSERT_EQ(qt::cols(d.charge_ones), 1);
  ASSERT_EQ(qt::rows(d.charge_sq), d.n_charged);
  ASSERT_EQ(qt::rows(d.charge_pos), d.n_charged);
  ASSERT_EQ(qt::cols(d.charge_pos), 3);
  for (int i = 0; i < d.n_charged; ++i) {
    const double q = scene.ion.charge_q.data()[i];
    EXPECT_EQ(d.charge_ones.data()[i], 1.0);
    EXPECT_EQ(d.charge_sq.data()[i], q * q);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ChargeSummary,
    ::testing::Values(SummaryCase{{0.5, -0.25, 1.0, 2.0}, 4, 1}, SummaryCase{{0.5, -0.25, 1.0}, 3, 0},
                      SummaryCase{{0.5, kNoCharge, 1.0, kNoCharge, 0.75}, 3, 0},
                      SummaryCase{{1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 6, 1},
                      // No charged atom: the substitute charge z = 3 at the origin.
                      SummaryCase{{kNoCharge, kNoCharge}, 1, 0}));

TEST(ChargeSummary, SubstituteChargeSitsAtTheOrigin) {
  Scene scene({{1.0, 2.0, 3.0, 1.5}, {-1.0, 0.0, 2.0, 1.5}}, -2.0);
  scene.run();
  EXPECT_EQ(scene.domain.n_charged, 1);
  EXPECT_EQ(scene.domain.charge_sq.data()[0], 4.0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(qt::at(scene.domain.charge_pos, 0, c), 0.0);
}

// The charged positions are taken back from metres, not copied from the coordinates.
TEST(ChargeSummary, PositionsComeBackFromMetres) {
  double x = 0.0;
  for (int k = 1; k < 1000; ++k) {
    const double candidate = 0.1 * k;
    if (1e10 * (1e-10 * candidate) != candidate) {
      x = candidate;
      break;
    }
  }
  ASSERT_NE(x, 0.0) << "no coordinate changes in the round trip";
  Scene scene({{x, -x, 0.5, 1.5, 0.5}, {0.0, 0.0, 0.0, 1.5, 0.5}});
  scene.run();
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(qt::at(scene.domain.charge_pos, 0, c), 1e10 * qt::at(scene.ion.charge_pos_m, 0, c));
  }
  EXPECT_NE(qt::at(scene.domain.charge_pos, 0, 0), x);
  // The charge box follows the returned value.
  EXPECT_EQ(scene.domain.charge_box_hi[0], qt::at(scene.domain.charge_pos, 0, 0));
}

TEST(BoundingBoxes, AtomBoxIsWidenedByTheLargestContactRadius) {
  Scene scene({{-4.0, 1.0, 2.0, 1.5, 0.5}, {3.0, -2.0, 5.0, 2.25}, {0.0, 6.0, -1.0, 1.0, 0.5}});
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  const double lo[3] = {-4.0, -2.0, -1.0};
  const double hi[3] = {3.0, 6.0, 5.0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d.atom_box_lo[k], lo[k] - 2.25);
    EXPECT_EQ(d.atom_box_hi[k], hi[k] + 2.25);
  }
  // The charge box holds the two charged atoms only and is not widened.
  const double qlo[3] = {-4.0, 1.0, -1.0};
  const double qhi[3] = {0.0, 6.0, 2.0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_DOUBLE_EQ(d.charge_box_lo[k], qlo[k]);
    EXPECT_DOUBLE_EQ(d.charge_box_hi[k], qhi[k]);
  }
}

TEST(BoundingBoxes, NaNCoordinatesAreSkipped) {
  Scene scene({{NAN, 1.0, 2.0, 1.5}, {3.0, NAN, 5.0, 1.5}, {-1.0, 0.0, -2.0, 1.5}});
  scene.run();
  EXPECT_EQ(scene.domain.atom_box_lo[0], -1.0 - 1.5);
  EXPECT_EQ(scene.domain.atom_box_hi[0], 3.0 + 1.5);
  EXPECT_EQ(scene.domain.atom_box_hi[1], 1.0 + 1.5);
}

struct RuleCase {
  std::vector<double> charges;  // one atom each
  double z;
  bool applies;
};
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.charges.size() << " atoms, first charge " << c.charges[0] << ", z " << c.z;
}

class SearchRule : public ::testing::TestWithParam<RuleCase> {};

// The rule decides the box as well: with the search the box reaches at least 10 units
// beyond the charges, without it the margin is boxdomain = 1.
TEST_P(SearchRule, DecidesTheSearchAndTheBox) {
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < GetParam().charges.size(); ++i) {
    atoms.push_back({static_cast<double>(i), 0.0, 0.0, 1.5, GetParam().charges[i]});
  }
  Scene scene(atoms, GetParam().z);
  scene.params.Kappa = 1e-40;
  scene.run();
  EXPECT_EQ(scene.domain.search_applies, GetParam().applies);
  EXPECT_EQ(scene.domain.dom_lo[1], GetParam().applies ? -10.0 : -2.5);
}

INSTANTIATE_TEST_SUITE_P(
    Charges, SearchRule,
    ::testing::Values(RuleCase{{0.3, 0.3}, 0.6, true}, RuleCase{{1.0}, 1.0, false},
                      RuleCase{{1.0000000000000002}, 1.0, true}, RuleCase{{-2.0}, -2.0, false},
                      RuleCase{{2.0}, 2.0, true}, RuleCase{{-0.5, -0.5}, -1.0, true},
                      RuleCase{{kNoCharge}, 2.0, true}, RuleCase{{kNoCharge}, 1.0, false}));

// Ties for an extreme go to the charged atom listed first; the starting point is that
// atom's whole position.
TEST(ExtremeCharges, TiesGoToTheFirstListed) {
  Scene scene({{-2.0, 1.0, 0.0, 1.5, 0.5},
               {5.0, 9.0, 9.0, 1.5},  // no charge: never an extreme charged atom
               {-2.0, -1.0, 0.0, 1.5, 0.5},
               {3.0, 0.0, 2.0, 1.5, 0.5}});
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  const int expected[6] = {1, 2, 1, 3, 1, 3};  // rows of the charged list
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(d.extreme_charge[j], expected[j]) << "direction " << j;
    for (int c = 0; c < 3; ++c) {
      if (c == j % 3) continue;
      EXPECT_EQ(d.probe_pts[j][c], qt::at(d.charge_pos, expected[j] - 1, c)) << "direction " << j;
    }
  }
}

// A coordinate column of the charged atoms that holds no number leaves those two
// directions without an extreme atom: their rows are NaN, the walk stops at once and the
// box falls back to the atom box on that axis. The other axes are searched as usual.
TEST(ExtremeCharges, ColumnWithoutNumbersHasNoExtremeAtom) {
  Scene scene({{NAN, 0.0, 0.0, 1.5, 1.0}, {NAN, 1.0, 0.0, 1.5, 1.0}, {4.0, 0.0, 0.0, 2.0}});
  scene.params.Kappa = 1e-40;
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  ASSERT_TRUE(d.search_applies);
  EXPECT_EQ(d.extreme_charge[0], 0);
  EXPECT_EQ(d.extreme_charge[3], 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_TRUE(std::isnan(d.probe_pts[0][c]));
    EXPECT_TRUE(std::isnan(d.probe_pts[3][c]));
  }
  EXPECT_EQ(d.extreme_charge[1], 1);
  EXPECT_EQ(d.extreme_charge[4], 2);
  EXPECT_EQ(d.dom_lo[0], 4.0 - 2.0);
  EXPECT_EQ(d.dom_hi[0], 4.0 + 2.0);
  EXPECT_TRUE(std::isnan(d.probe_pts[1][0]));  // the atom's own x is unknown
  EXPECT_EQ(d.dom_lo[1], -10.0);
  EXPECT_EQ(d.dom_hi[1], 11.0);
}

// A single missing coordinate among finite ones: the field is not a number everywhere, so
// every direction stops after its first evaluation.
TEST(ExtremeCharges, OneMissingCoordinateStopsEveryWalkAtOnce) {
  Scene scene({{NAN, 0.0, 0.0, 1.5, 1.0}, {0.0, 1.0, 0.0, 1.5, 1.0}});
  scene.params.Kappa = 1e-30;  // would push every finite walk to the limit
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  EXPECT_EQ(d.extreme_charge[0], 2);
  EXPECT_EQ(d.probe_pts[0][0], -10.0);
  EXPECT_EQ(d.probe_pts[4][1], 11.0);
}

}  // namespace
