#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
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
  while (seeds.size() < static_cast<size_t>(qt::kRngLanes)) seeds.push_back(seeds.back() * 2654435761u + 1u);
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

// The words handed out in tempered runs, the block regenerated as far as drawn, equal the plain
// reference (whole state seeded, whole blocks regenerated, each word tempered alone) word for
// word: seeds at the ends of the range and random ones, streams seeded one by one and in lanes
// of every count, drawn as words and as doubles, across the ends of several blocks, and
// copies taken at any position continuing the same words.
TEST(Rng, DrawsEqualThePlainReference) {
  constexpr int kWords = 3 * 624 + 101;
  std::vector<uint32_t> seeds = {0u, 1u, 2u, 5489u, 4294967295u, 4294967294u, 2147483648u};
  uint32_t mix = 12345u;
  // Two whole batches of lanes, so that every count of lanes is tried.
  while (seeds.size() < 2 * static_cast<size_t>(qt::kRngLanes)) seeds.push_back(mix = mix * 1664525u + 1013904223u);
  std::vector<uint32_t> expected(kWords);
  for (size_t first = 0; first < seeds.size(); first += qt::kRngLanes) {
    for (int count = 1; count <= qt::kRngLanes && first + count <= seeds.size(); ++count) {
      RngStream lanes[qt::kRngLanes];
      qt::rng_seed_states(lanes, seeds.data() + first, count);
      for (int l = 0; l < count; ++l) {
        const uint32_t seed = seeds[first + l];
        qt::rng_reference_words(seed, expected.data(), kWords);
        RngStream one;
        qt::rng_seed_state(one, seed);
        // Copies at the start, inside a ready run, at its end, at the block's last word.
        const int copy_at[] = {0, 5, qt::kRngReady, 623, 624, 625 + l};
        RngStream copies[std::size(copy_at)];
        int taken_at[std::size(copy_at)];
        for (int& t : taken_at) t = -1;
        for (int k = 0; k < kWords;) {
          for (size_t c = 0; c < std::size(copy_at); ++c) {
            if (taken_at[c] < 0 && k >= copy_at[c]) copies[c] = lanes[l], taken_at[c] = k;
          }
          if (k % 7 == 3 && k + 1 < kWords) {
            // A double takes two words (neither pair here gives 0).
            const uint32_t a = expected[k] >> 5, b = expected[k + 1] >> 6;
            const double want = (a * 67108864.0 + b) * 1.1102230246251565e-16;
            ASSERT_EQ(qt::rng_uniform(lanes[l]), want) << "seed " << seed << ", words " << k;
            ASSERT_EQ(qt::rng_uniform(one), want) << "seed " << seed << ", words " << k;
            k += 2;
          } else {
            ASSERT_EQ(qt::rng_word(lanes[l]), expected[k]) << count << " lanes, seed " << seed << ", word " << k;
            ASSERT_EQ(qt::rng_word(one), expected[k]) << "seed " << seed << ", word " << k;
            ++k;
          }
        }
        for (size_t c = 0; c < std::size(copy_at); ++c) {
          for (int k = taken_at[c]; k < kWords; ++k) {
            ASSERT_EQ(qt::rng_word(copies[c]), expected[k]) << "seed " << seed << ", copy at " << taken_at[c] << ", word " << k;
          }
        }
      }
    }
  }
}

// Streams seeded together wherever they are (entries of a pool picked out of order, with
// gaps, in each lane count) are the plain reference's across two blocks, a copy taken inside
// the first block continues it, and the entries not picked are left as they were.
TEST(Rng, StreamsSeededWhereTheyAreEqualThePlainReference) {
  constexpr int kPool = qt::kRngLanes + 9;
  constexpr int kWords = 2 * 624 + 77;
  std::vector<uint32_t> seeds = {4294967295u, 0u, 5489u, 1u};
  uint32_t mix = 987654321u;
  while (seeds.size() < static_cast<size_t>(qt::kRngLanes)) seeds.push_back(mix = mix * 1664525u + 1013904223u);
  std::vector<uint32_t> expected(kWords);
  RngStream untouched;
  std::memset(&untouched, 0xA5, sizeof untouched);
  // Entry of lane l: from the end backwards, every other; then forwards in steps of five.
  const auto entry = [](int layout, int l) { return layout == 0 ? kPool - 1 - 2 * (l % 20) - (l / 20) : (5 * l + 3) % kPool; };
  for (int layout = 0; layout < 2; ++layout) {
    for (int count = 1; count <= qt::kRngLanes; ++count) {
      std::vector<RngStream> pool(kPool, untouched);
      RngStream* into[qt::kRngLanes];
      std::vector<bool> picked(kPool, false);
      for (int l = 0; l < count; ++l) {
        ASSERT_FALSE(picked[entry(layout, l)]) << "layout " << layout << " picks an entry twice";
        picked[entry(layout, l)] = true;
        into[l] = &pool[entry(layout, l)];
      }
      qt::rng_seed_streams(into, seeds.data(), count);
      for (int e = 0; e < kPool; ++e) {
        if (!picked[e]) {
          ASSERT_EQ(std::memcmp(&pool[e], &untouched, sizeof untouched), 0) << count << " lanes, entry " << e;
        }
      }
      for (int l = 0; l < count; ++l) {
        qt::rng_reference_words(seeds[l], expected.data(), kWords);
        RngStream copy{};
        for (int k = 0; k < kWords; ++k) {
          if (k == 101) copy = *into[l];
          ASSERT_EQ(qt::rng_word(*into[l]), expected[k]) << "layout " << layout << ", " << count << " lanes, lane " << l << ", word " << k;
        }
        for (int k = 101; k < kWords; ++k) ASSERT_EQ(qt::rng_word(copy), expected[k]) << "copy, lane " << l << ", word " << k;
      }
    }
  }
}

// Words looked at ahead of the draws and then drawn with rng_skip are the reference words, at
// every position of three blocks and for every count up to the ready run (a fresh seed, a
// position inside a ready run, one past it); none are handed out when the block ends before
// the last of them, and the draws after a refused look go on as before. Skips of 0 to count
// words are mixed with single draws and doubles.
TEST(Rng, WordsLookedAtAheadAreTheReference) {
  constexpr int kWords = 3 * 624 + 200;
  std::vector<uint32_t> expected(kWords);
  for (uint32_t seed : {5489u, 1u, 4294967295u}) {
    qt::rng_reference_words(seed, expected.data(), kWords);
    for (int count : {1, 2, 8, 16, 32, 33, qt::kRngReady}) {
      RngStream s = seeded(seed);
      int k = 0;  // words drawn
      uint32_t mix = seed;
      while (k + qt::kRngReady < kWords) {
        const int pos = k % 624;
        const uint32_t* w = qt::rng_peek(s, count);
        if (pos + count > 624) {
          ASSERT_EQ(w, nullptr) << "seed " << seed << ", count " << count << ", word " << k;
        } else {
          ASSERT_NE(w, nullptr) << "seed " << seed << ", count " << count << ", word " << k;
          for (int j = 0; j < count; ++j) {
            ASSERT_EQ(w[j], expected[k + j]) << "seed " << seed << ", count " << count << ", word " << k << " + " << j;
          }
        }
        mix = mix * 1664525u + 1013904223u;
        const int step = static_cast<int>((mix >> 24) % 4);
        if (w != nullptr && step < 2) {
          const int skip = static_cast<int>((mix >> 8) % static_cast<uint32_t>(count + 1));
          qt::rng_skip(s, skip);
          k += skip;
        } else if (step == 2) {
          const double want = ((expected[k] >> 5) * 67108864.0 + (expected[k + 1] >> 6)) * 1.1102230246251565e-16;
          ASSERT_EQ(qt::rng_uniform(s), want) << "seed " << seed << ", words " << k;
          k += 2;
        } else {
          ASSERT_EQ(qt::rng_word(s), expected[k]) << "seed " << seed << ", word " << k;
          ++k;
        }
      }
    }
  }
}

TEST(Rng, PlainReferenceWords) {
  uint32_t words[10000];
  qt::rng_reference_words(5489u, words, 10000);
  EXPECT_EQ(words[0], 3499211612u);
  EXPECT_EQ(words[1], 581869302u);
  EXPECT_EQ(words[9999], 4123659995u);
}

}  // namespace
