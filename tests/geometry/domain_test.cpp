// Box domain, enclosing sphere, phase constants and the choice of mode, and the whole
// set-up on the worked one-atom example.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "domain_fixture.h"
#include "geometry/domain_steps.h"

namespace {

using qt::testing::Atom;
using qt::testing::Scene;

// The worked example: one atom at the origin, contact radius 3, charge 2, Kappa = 1e-36.
TEST(WorkedExample, OneChargedAtom) {
  Scene scene({{0.0, 0.0, 0.0, 3.0, 2.0}});
  scene.params.N_total = 7.0;
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d.dom_lo[k], -54.0);
    EXPECT_EQ(d.dom_hi[k], 54.0);
    EXPECT_EQ(d.dom_len[k], 108.0);
    EXPECT_EQ(d.face_area[k], 11664.0);
    EXPECT_EQ(d.centroid[k], 0.0);
  }
  EXPECT_EQ(d.r_sphere, 54.0);
  EXPECT_EQ(d.sphere_area, 36643.536711471344);
  EXPECT_TRUE(d.sphere_mode);  // box 1259712 against sphere 659583.66
  for (int b = 0; b < 6; ++b) EXPECT_DOUBLE_EQ(d.dom_bounds_m[b], b % 2 == 0 ? -5.4e-9 : 5.4e-9);
  EXPECT_DOUBLE_EQ(d.r_single_m, 3e-10);
  EXPECT_DOUBLE_EQ(d.dt_base, 1.25e-16);
  EXPECT_EQ(scene.out7, 0.0);
  EXPECT_EQ(d.seed_base, 1.0);
  EXPECT_EQ(d.has_strong_charge, 1);
  ASSERT_EQ(qt::rows(d.strong_charge_idx), 1);
  EXPECT_EQ(d.strong_charge_idx.data()[0], 1.0);
  ASSERT_EQ(qt::rows(d.traj_result), 7);
  ASSERT_EQ(qt::cols(d.traj_result), 3);
  for (int k = 0; k < 21; ++k) EXPECT_EQ(d.traj_result.data()[k], 0.0);
  EXPECT_EQ(d.last_traj, 6);
  const double expectedNorm =
      ((((7.0 * 2.6666666666666665) / scene.params.rho_g) * scene.params.m_gas) / d.sphere_area) / 1e-20;
  EXPECT_EQ(d.sphere_norm, expectedNorm);
}

struct MarginCase {
  double boxdomain;
  double lo[3];
  double hi[3];
  double r_sphere;
};
void PrintTo(const MarginCase& c, std::ostream* os) { *os << "boxdomain " << c.boxdomain; }

class NoSearchMargin : public ::testing::TestWithParam<MarginCase> {};

// One charge 1 (no search) on atom A at the origin, atom B uncharged at x = 4: atom box
// (-2, 6) x (-2, 2) x (-2, 2), charge box the origin, enclosing radius 4 about (2, 0, 0).
TEST_P(NoSearchMargin, WidensTheRightBoxes) {
  Scene scene({{0.0, 0.0, 0.0, 1.5, 1.0}, {4.0, 0.0, 0.0, 2.0}});
  scene.params.boxdomain = GetParam().boxdomain;
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  ASSERT_FALSE(d.search_applies);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d.dom_lo[k], GetParam().lo[k]) << "axis " << k;
    EXPECT_EQ(d.dom_hi[k], GetParam().hi[k]) << "axis " << k;
    EXPECT_EQ(d.dom_len[k], GetParam().hi[k] - GetParam().lo[k]);
  }
  EXPECT_EQ(d.face_area[0], d.dom_len[1] * d.dom_len[2]);
  EXPECT_EQ(d.face_area[1], d.dom_len[0] * d.dom_len[2]);
  EXPECT_EQ(d.face_area[2], d.dom_len[0] * d.dom_len[1]);
  EXPECT_EQ(d.r_sphere, GetParam().r_sphere);
  EXPECT_DOUBLE_EQ(d.r_single_m, 6e-10);  // far side of atom B seen from the charge
}

INSTANTIATE_TEST_SUITE_P(
    Boxdomain, NoSearchMargin,
    ::testing::Values(MarginCase{1.0, {-3, -3, -3}, {7, 3, 3}, 4.0},    // both boxes widened by 1
                      MarginCase{4.0, {-4, -4, -4}, {6, 4, 4}, 4.0},    // only the charge box
                      MarginCase{1.5, {-2, -2, -2}, {6, 2, 2}, 4.0},    // atom box unchanged
                      MarginCase{10.0, {-10, -10, -10}, {10, 10, 10}, 10.0},
                      MarginCase{NAN, {-2, -2, -2}, {6, 2, 2}, 4.0}));  // NaN margin ignored

TEST(EnclosingSphere, CentroidDividesByNumberAtoms) {
  Scene scene({{1.0, 2.0, 3.0, 1.0}, {3.0, 2.0, -1.0, 1.0}});
  scene.run();
  EXPECT_EQ(scene.domain.centroid[0], 2.0);
  EXPECT_EQ(scene.domain.centroid[1], 2.0);
  EXPECT_EQ(scene.domain.centroid[2], 1.0);
  EXPECT_DOUBLE_EQ(scene.domain.r_sphere, std::sqrt(5.0) + 1.0);
}

// Search points 85 units out bound the sphere by their largest coordinate offset from the
// centroid (1, 0, 0): 86 for the point at x = -85, more than the contact spheres reach.
TEST(EnclosingSphere, ReachesTheFurthestSearchCoordinate) {
  Scene scene({{0.0, 0.0, 0.0, 1.5, 40.0}, {2.0, 0.0, 0.0, 1.5}});
  scene.params.Kappa = 1.0;
  scene.run();
  EXPECT_EQ(scene.domain.centroid[0], 1.0);
  EXPECT_EQ(scene.domain.probe_pts[3][0], 85.0);
  EXPECT_EQ(scene.domain.probe_pts[0][0], -85.0);
  EXPECT_EQ(scene.domain.r_sphere, 86.0);
}

struct StrongCase {
  std::vector<double> charges;
  std::vector<double> strong;
};
void PrintTo(const StrongCase& c, std::ostream* os) { *os << c.charges.size() << " charges"; }

class StrongCharges : public ::testing::TestWithParam<StrongCase> {};

TEST_P(StrongCharges, ListsPositionsAboveTheLimit) {
  std::vector<Atom> atoms;
  for (std::size_t i = 0; i < GetParam().charges.size(); ++i) {
    atoms.push_back({3.0 * static_cast<double>(i), 0.0, 0.0, 1.5, GetParam().charges[i]});
  }
  Scene scene(atoms);
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  const std::vector<double>& strong = GetParam().strong;
  EXPECT_EQ(d.has_strong_charge, strong.empty() ? 0 : 1);
  EXPECT_EQ(d.strong_charge_idx.rows(), static_cast<int>(strong.size()));
  EXPECT_EQ(d.strong_charge_idx.cols(), strong.empty() ? 0 : 1);  // 0 x 0, not 0 x 1
  for (std::size_t k = 0; k < strong.size(); ++k) EXPECT_EQ(d.strong_charge_idx.data()[k], strong[k]);
}

INSTANTIATE_TEST_SUITE_P(Charges, StrongCharges,
                         ::testing::Values(StrongCase{{2.0, -1.6, 1.5}, {1.0, 2.0}},
                                           StrongCase{{1.5, -1.5, 0.2}, {}},
                                           StrongCase{{0.1, 0.2, -3.0, 0.4, 1.6}, {3.0, 5.0}},
                                           StrongCase{{1.0}, {}}));

TEST(StrongCharges, EmptyListAfterAStrongRotation) {
  Scene scene({{0.0, 0.0, 0.0, 1.5, 2.0}, {3.0, 0.0, 0.0, 1.5, 2.0}});
  scene.run();
  ASSERT_EQ(qt::rows(scene.domain.strong_charge_idx), 2);
  scene.setAtoms({{0.0, 0.0, 0.0, 1.5, 0.5}, {3.0, 0.0, 0.0, 1.5, 0.5}});
  scene.run();
  EXPECT_EQ(scene.domain.has_strong_charge, 0);
  EXPECT_EQ(scene.domain.strong_charge_idx.rows(), 0);
  EXPECT_EQ(scene.domain.strong_charge_idx.cols(), 0);
}

TEST(SeedBase, SeedZeroGivesOne) {
  Scene scene({{0.0, 0.0, 0.0, 3.0, 2.0}});
  scene.setSeedn(0.0);
  scene.run();
  EXPECT_EQ(scene.domain.seed_base, 1.0);
}

TEST(SeedBase, IsAWholeNumberBelowTheCeiling) {
  for (double seedn : {1.0, 2.0, 0.37, 12345.0, -7.0}) {
    const double base = qt::seedBase(seedn * 1e9, 1000.0);
    EXPECT_EQ(base, std::trunc(base)) << seedn;
    EXPECT_GE(base, 1.0) << seedn;
    EXPECT_LE(base + 1000.0, 4294800000.0) << seedn;
  }
}

// Reaching the ceiling exactly subtracts twice the trajectory count; one less does not.
TEST(SeedBase, CeilingSubtractsTwiceTheCount) {
  for (double seedn : {1.0, 0.37, 12345.0}) {
    const double base = qt::seedBase(seedn * 1e9, 0.0);
    const double reaching = 4294800000.0 - base;
    EXPECT_EQ(qt::seedBase(seedn * 1e9, reaching), base - 2.0 * reaching) << seedn;
    EXPECT_EQ(qt::seedBase(seedn * 1e9, reaching - 1.0), base) << seedn;
  }
}

TEST(SeedBase, SameInEveryRotation) {
  Scene scene({{0.0, 0.0, 0.0, 3.0, 2.0}, {1.0, 0.5, 0.0, 1.5}});
  scene.setSeedn(3.0);
  scene.run();
  const double first = scene.domain.seed_base;
  scene.setAtoms({{0.5, 0.0, 1.0, 3.0, 2.0}, {1.0, -0.5, 0.0, 1.5}});
  scene.run();
  EXPECT_EQ(scene.domain.seed_base, first);
}

struct TimeCase {
  double v_c;
  double dt_base;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << "v_c " << c.v_c; }

class TimeScale : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeScale, IsTheUnitOverSpeedOver400) {
  Scene scene({{0.0, 0.0, 0.0, 3.0, 2.0}});
  scene.params.v_c = GetParam().v_c;
  scene.run();
  EXPECT_DOUBLE_EQ(scene.domain.dt_base, GetParam().dt_base);
}

INSTANTIATE_TEST_SUITE_P(Speeds, TimeScale,
                         ::testing::Values(TimeCase{2000.0, 1.25e-16}, TimeCase{1.0, 2.5e-13}));

TEST(SingleChargeReach, ZeroForMoreThanOneCharge) {
  Scene scene({{0.0, 0.0, 0.0, 3.0, 0.5}, {30.0, 0.0, 0.0, 3.0, 0.5}});
  scene.run();
  EXPECT_EQ(scene.domain.r_single_m, 0.0);
}

// A line of atoms: its box is far smaller than the sphere about it, so the box is kept and
// its bounds stay those of the box.
TEST(ModeChoice, ElongatedIonKeepsTheBox) {
  std::vector<Atom> line;
  for (int i = -20; i <= 20; i += 2) line.push_back({static_cast<double>(i), 0.0, 0.0, 1.0});
  Scene scene(line);
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  ASSERT_FALSE(d.search_applies);
  EXPECT_FALSE(d.sphere_mode);
  EXPECT_EQ(d.dom_len[0], 44.0);
  EXPECT_EQ(d.dom_len[1], 4.0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d.dom_bounds_m[2 * k], d.dom_lo[k] * 1e-10);
    EXPECT_EQ(d.dom_bounds_m[2 * k + 1], d.dom_hi[k] * 1e-10);
  }
  EXPECT_EQ(qt::rows(d.traj_result), 0);  // not sized in box mode
  EXPECT_EQ(scene.out7, 0.0);
}

// The sphere bounds are the cube of half-edge r_sphere about the (off-origin) centroid.
TEST(ModeChoice, SphereBoundsAreTheCubeAboutTheCentroid) {
  Scene scene({{1.0, 2.0, -3.0, 2.0, 2.0}, {3.0, 2.0, -3.0, 2.0}});
  scene.run();
  const qt::DomainRecord& d = scene.domain;
  ASSERT_TRUE(d.sphere_mode);
  const double r = d.r_sphere;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(d.dom_bounds_m[2 * k], (d.centroid[k] - r) * 1e-10);
    EXPECT_EQ(d.dom_bounds_m[2 * k + 1], (r + d.centroid[k]) * 1e-10);
  }
  EXPECT_EQ(d.centroid[0], 2.0);
}

// A record reused for the next rotation holds nothing of the previous one, and filling it
// again with arrays of the same sizes allocates nothing.
TEST(RecordReuse, RebuiltFromNothingWithoutAllocation) {
  Scene reused({{0.0, 0.0, 0.0, 3.0, 2.0}});
  reused.run();
  ASSERT_TRUE(reused.domain.sphere_mode);
  std::vector<Atom> line;
  for (int i = -20; i <= 20; i += 2) line.push_back({static_cast<double>(i), 0.0, 0.0, 1.0});
  reused.setAtoms(line);
  reused.run();

  Scene fresh(line);
  fresh.run();
  const qt::DomainRecord& a = reused.domain;
  const qt::DomainRecord& b = fresh.domain;
  EXPECT_EQ(a.sphere_mode, b.sphere_mode);
  EXPECT_EQ(a.search_applies, b.search_applies);
  EXPECT_EQ(a.r_single_m, b.r_single_m);
  EXPECT_EQ(a.sphere_norm, b.sphere_norm);
  EXPECT_EQ(a.last_traj, b.last_traj);
  EXPECT_EQ(a.has_strong_charge, b.has_strong_charge);
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(a.extreme_charge[j], b.extreme_charge[j]);
    EXPECT_EQ(a.dom_bounds_m[j], b.dom_bounds_m[j]);
  }

  const long long before = qt::host::allocationCount();
  reused.run();
  EXPECT_EQ(qt::host::allocationCount(), before);
}

struct InterruptCase {
  const char* name;
  std::vector<Atom> atoms;
};

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

// A pending stop request leaves through the host's error channel, with and without the
// search (each per-atom pass polls once it is done).
TEST_P(Interrupt, StopsTheSetUp) {
  Scene scene(GetParam().atoms);
  qt::host::requestInterrupt();
  bool stopped = false;
  try {
    scene.run();
  } catch (const qt::host::HostError& error) {
    stopped = error.id == qt::host::kInterruptedId;
  }
  qt::host::clearInterrupt();
  EXPECT_TRUE(stopped);
}

INSTANTIATE_TEST_SUITE_P(Paths, Interrupt,
                         ::testing::Values(InterruptCase{"search", {{0.0, 0.0, 0.0, 3.0, 2.0}}},
                                           InterruptCase{"noSearch", {{0.0, 0.0, 0.0, 3.0, 1.0}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Interrupt, NoRequestNoStop) {
  Scene scene({{0.0, 0.0, 0.0, 3.0, 2.0}});
  qt::host::clearInterrupt();
  EXPECT_NO_THROW(scene.run());
}

}  // namespace
