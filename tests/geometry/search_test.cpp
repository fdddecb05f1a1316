// The push-out search: where the walk stops, the threshold, the limit, independence of the
// six directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "domain_fixture.h"
#include "geometry/domain_steps.h"

namespace {

using qt::testing::Atom;
using qt::testing::Scene;
using qt::testing::searchOffset;

struct OffsetCase {
  double Kappa;
  double offset;
};
void PrintTo(const OffsetCase& c, std::ostream* os) { *os << "Kappa " << c.Kappa << " offset " << c.offset; }

class SingleChargeSearch : public ::testing::TestWithParam<OffsetCase> {};

// One charge 2 at the origin: every direction stops at the smallest whole offset d >= 10
// with Kappa * 4e40 / d^4 <= 0.005, or at the limit 85.
TEST_P(SingleChargeSearch, EveryDirectionStopsAtTheSameOffset) {
  Scene scene({{0.0, 0.0, 0.0, 3.0, 2.0}});
  scene.params.Kappa = GetParam().Kappa;
  scene.run();
  ASSERT_TRUE(scene.domain.search_applies);
  const double start[3] = {0.0, 0.0, 0.0};
  for (int j = 0; j < 6; ++j) {
    EXPECT_EQ(searchOffset(scene.domain, start, j), GetParam().offset) << "direction " << j;
    for (int c = 0; c < 3; ++c) {
      if (c == j % 3) continue;
      EXPECT_EQ(scene.domain.probe_pts[j][c], 0.0) << "direction " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kappa, SingleChargeSearch,
                         ::testing::Values(OffsetCase{1e-36, 54.0}, OffsetCase{1e-40, 10.0},
                                           OffsetCase{1e-30, 85.0}, OffsetCase{0.0, 10.0},
                                           OffsetCase{-1e-36, 10.0}, OffsetCase{1e-20, 85.0}));

// A Kappa for which the level at offset 10 of one charge q at the origin is exactly 0.005.
bool exactThresholdKappa(const Scene& scene, double* Kappa) {
  const double p[3] = {-10.0, 0.0, 0.0};
  const double unitLevel = qt::fieldLevel(p, scene.ion.charge_pos_m, scene.ion.charge_q,
                                          scene.domain.charge_ones, 1.0);
  double k = 0.005 / unitLevel;
  for (int i = 0; i < 8; ++i) k = std::nextafter(k, 0.0);
  for (int i = 0; i < 16; ++i, k = std::nextafter(k, 1.0)) {
    if (qt::fieldLevel(p, scene.ion.charge_pos_m, scene.ion.charge_q, scene.domain.charge_ones, k) == 0.005) {
      *Kappa = k;
      return true;
    }
  }
  return false;
}

TEST(SearchThreshold, LevelOfExactlyTheThresholdStopsTheWalk) {
  bool found = false;
  for (double q : {2.0, 3.0, 5.0, 7.0, 1.25, 2.5}) {
    Scene scene({{0.0, 0.0, 0.0, 3.0, q}});
    scene.run();  // fills charge_ones for the level evaluations
    double Kappa = 0.0;
    if (!exactThresholdKappa(scene, &Kappa)) continue;
    found = true;
    const double start[3] = {0.0, 0.0, 0.0};

    scene.params.Kappa = Kappa;
    scene.run();
    for (int j = 0; j < 6; ++j) EXPECT_EQ(searchOffset(scene.domain, start, j), 10.0) << "q " << q;

    // The next Kappa whose level is strictly greater: the walk moves on.
    const double p[3] = {-10.0, 0.0, 0.0};
    double above = Kappa;
    for (int i = 0; i < 64; ++i) {
      above = std::nextafter(above, 1.0);
      if (qt::fieldLevel(p, scene.ion.charge_pos_m, scene.ion.charge_q, scene.domain.charge_ones, above) > 0.005) break;
    }
    ASSERT_GT(qt::fieldLevel(p, scene.ion.charge_pos_m, scene.ion.charge_q, scene.domain.charge_ones, above),
              0.005);
    scene.params.Kappa = above;
    scene.run();
    EXPECT_EQ(searchOffset(scene.domain, start, 0), 11.0) << "q " << q;
    break;
  }
  ASSERT_TRUE(found) << "no charge gave a level of exactly 0.005";
}

// The limit: a field that stays strong leaves the point at offset 85 although the offset
// counter has already moved on; the point is never moved past the limit.
TEST(SearchLimit, StrongFieldEndsAtTheLimit) {
  Scene scene({{1.5, -2.0, 0.25, 3.0, 40.0}});
  scene.params.Kappa = 1.0;
  scene.run();
  const double start[3] = {qt::at(scene.domain.charge_pos, 0, 0), qt::at(scene.domain.charge_pos, 0, 1),
                           qt::at(scene.domain.charge_pos, 0, 2)};
  for (int j = 0; j < 6; ++j) {
    EXPECT_NEAR(searchOffset(scene.domain, start, j), 85.0, 1e-12) << "direction " << j;
  }
  EXPECT_EQ(scene.domain.dom_lo[0], scene.domain.probe_pts[0][0]);
  EXPECT_EQ(scene.domain.dom_hi[0], scene.domain.probe_pts[3][0]);
}

// Each direction writes only its own row, and only the coordinate of its axis.
TEST(SearchDirections, RowsAreIndependent) {
  Scene scene({{-3.0, 0.0, 0.0, 1.6, 1.0}, {3.0, 1.0, -1.0, 1.6, -0.5}, {0.5, 4.0, 2.0, 1.6, 1.5}});
  scene.run();
  const double P0[6][3] = {{-3, 0, 0}, {-3, 0, 0}, {3, 1, -1}, {3, 1, -1}, {0.5, 4, 2}, {0.5, 4, 2}};
  double P[6][3];
  qt::pushOutSearch(scene.context(), P0, scene.ion.charge_pos_m, scene.ion.charge_q,
                    scene.domain.charge_ones, 1e-36, P);
  for (int j = 0; j < 6; ++j) {
    for (int c = 0; c < 3; ++c) {
      if (c == j % 3) continue;
      EXPECT_EQ(P[j][c], P0[j][c]) << "row " << j << " column " << c;
    }
    const double offset = j < 3 ? P0[j][j % 3] - P[j][j % 3] : P[j][j % 3] - P0[j][j % 3];
    EXPECT_GE(offset, 10.0);
    EXPECT_LE(offset, 85.0);
    EXPECT_EQ(offset, std::trunc(offset));
  }

  double moved[6][3];
  std::copy(&P0[0][0], &P0[0][0] + 18, &moved[0][0]);
  moved[0][0] = -40.0;
  moved[0][1] = 7.0;
  double Q[6][3];
  qt::pushOutSearch(scene.context(), moved, scene.ion.charge_pos_m, scene.ion.charge_q,
                    scene.domain.charge_ones, 1e-36, Q);
  for (int j = 1; j < 6; ++j) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(Q[j][c], P[j][c]) << "row " << j;
  }
}

// Two opposite charges: the field falls off faster than that of one, so the walk stops
// no later than with the positive charge alone.
TEST(SearchField, DipoleStopsNoLaterThanItsCharge) {
  Scene dipole({{-1.0, 0.0, 0.0, 1.6, 2.0}, {1.0, 0.0, 0.0, 1.6, -2.0}});
  dipole.run();
  Scene single({{-1.0, 0.0, 0.0, 1.6, 2.0}, {1.0, 0.0, 0.0, 1.6}});
  single.run();
  ASSERT_TRUE(single.domain.search_applies);
  EXPECT_LE(dipole.domain.probe_pts[4][1], single.domain.probe_pts[4][1]);
  EXPECT_LT(dipole.domain.probe_pts[4][1], 54.0);  // the single charge 2 stops at 54
}

}  // namespace
