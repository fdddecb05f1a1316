#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "numeric/rng.h"

namespace {

using qt::RngStream;

RngStream seeded(double seed) {
  RngStream s;
  qt::rng_seed_state(s, qt::rng_seed_word(seed));
  return s;
}

TEST(Rng, ReferenceWordsAndDoubles) {
  RngStream s = seeded(5489);
  EXPECT_EQ(qt::rng_word(s), 3499211612u);
  EXPECT_EQ(qt::rng_word(s), 581869302u);
  EXPECT_EQ(qt::rng_word(s), 3890346734u);
  RngStream t = seeded(5489);
  for (int k = 1; k < 10000; ++k) qt::rng_word(t);
  EXPECT_EQ(qt::rng_word(t), 4123659995u);

  RngStream u = seeded(5489);
  EXPECT_EQ(qt::rng_uniform(u), 0.8147236863931789);
  EXPECT_EQ(qt::rng_uniform(u), 0.9057919370756192);
  EXPECT_EQ(qt::rng_uniform(u), 0.12698681629350606);
  RngStream one = seeded(1);
  EXPECT_EQ(qt::rng_uniform(one), 0.417022004702574);
  EXPECT_EQ(qt::rng_uniform(one), 0.7203244934421581);
}

TEST(Rng, SeedMapping) {
  struct Case {
    double seed;
    uint32_t word;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{0.0, 5489u},          {-1.0, 5489u},         {-0.0, 5489u},
                        {nan, 5489u},          {5489.0, 5489u},       {1.9, 1u},
                        {4294967295.7, 4294967295u}, {1e12, 4294967295u}, {4294967296.0, 4294967295u}};
  for (const Case& c : cases) EXPECT_EQ(qt::rng_seed_word(c.seed), c.word) << c.seed;
}

TEST(Rng, BlockRegeneratesOnFirstAnd625thWord) {
  RngStream s = seeded(7);
  EXPECT_EQ(s.words[624], 624u);
  qt::rng_word(s);
  EXPECT_EQ(s.words[624], 1u);
  for (int k = 1; k < 624; ++k) qt::rng_word(s);
  EXPECT_EQ(s.words[624], 624u);
  qt::rng_word(s);
  EXPECT_EQ(s.words[624], 1u);
}

TEST(Rng, CopiedStateContinuesTheSameSequence) {
  RngStream s = seeded(42);
  for (int k = 0; k < 500; ++k) qt::rng_uniform(s);
  RngStream copy = s;
  for (int k = 0; k < 300; ++k) EXPECT_EQ(qt::rng_uniform(copy), qt::rng_uniform(s));
}

// States seeded side by side, any count of lanes, draw the words of states seeded one by
// one, across the lazily regenerated first block and the next; a copy taken inside the first
// block continues it.
TEST(Rng, SeedingInLanesGivesTheSameStreams) {
  std::vector<uint32_t> seeds = {1u, 2u, 5489u, 4294967295u, 123456789u, 7u, 8u, 3000000000u};
  for (int count = 1; count <= qt::kRngLanes; ++count) {
    RngStream lanes[qt::kRngLanes];
    qt::rng_seed_states(lanes, seeds.data(), count);
    for (int l = 0; l < count; ++l) {
      RngStream one;
      qt::rng_seed_state(one, seeds[l]);
      RngStream copy{};
      for (int k = 0; k < 1400; ++k) {
        if (k == 37) copy = lanes[l];
        ASSERT_EQ(qt::rng_word(lanes[l]), qt::rng_word(one)) << count << " lanes, lane " << l << ", word " << k;
      }
      RngStream again;
      qt::rng_seed_state(again, seeds[l]);
      for (int k = 0; k < 37; ++k) qt::rng_word(again);
      for (int k = 37; k < 1400; ++k) ASSERT_EQ(qt::rng_word(copy), qt::rng_word(again)) << "copy, word " << k;
    }
  }
}

}  // namespace
