// The kernel's owning arrays: growth as the boundary's records grow, no allocation within
// capacity, moves that hand the block over, and arrays too large to hold.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "arrays/matrix.h"
#include "host/host.h"

namespace {

TEST(Matrix, GrowsLikeTheBoundaryRecordsAndKeepsLeadingElements) {
  qt::Matrix a;
  EXPECT_EQ(a.data(), nullptr);
  qt::resize2(a, 0, 1000);  // an empty array needs no block
  EXPECT_EQ(a.data(), nullptr);
  qt::resize2(a, 4, 4);
  EXPECT_EQ(a.capacity(), 16);
  for (int k = 0; k < 16; ++k) a.data()[k] = k + 1;
  qt::resize2(a, 4, 5);  // 20 elements: doubles to 32, old elements kept, the rest zero
  EXPECT_EQ(a.capacity(), 32);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(a.data()[k], k + 1);
  for (int k = 16; k < 20; ++k) EXPECT_EQ(a.data()[k], 0.0);
  qt::resize1(a, 3);
  EXPECT_EQ(qt::rows(a), 3);
  EXPECT_EQ(qt::cols(a), 1);
  EXPECT_EQ(qt::numel(a), 3);

  // Within capacity nothing is allocated, however the extents change.
  const long long before = qt::host::allocationCount();
  qt::fill2(a, 8, 4, 2.5);
  qt::resize2(a, 1, 7);
  qt::resize2(a, 2, 16);
  EXPECT_EQ(qt::host::allocationCount(), before);
  EXPECT_EQ(qt::at(a, 1, 15), 2.5);
}

TEST(Matrix, MoveHandsTheBlockOver) {
  qt::Matrix a;
  qt::fill2(a, 3, 2, 7.0);
  const double* block = a.data();
  qt::Matrix b = std::move(a);
  EXPECT_EQ(b.data(), block);
  EXPECT_EQ(qt::rows(b), 3);
  EXPECT_EQ(qt::cols(b), 2);
  EXPECT_EQ(a.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(qt::numel(a), 0);
  b.release();
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(qt::numel(b), 0);
}

TEST(Matrix, MoreElementsThanInt32IsOutOfMemory) {
  qt::host::ErrorChannel channel;
  qt::Matrix a;
  std::string id;
  try {
    qt::resize2(a, 65536, 65536);
  } catch (const qt::host::HostError& e) {
    id = e.id;
  }
  EXPECT_EQ(id, qt::host::kOutOfMemoryId);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(qt::numel(a), 0) << "the extents stay as they were";
}

}  // namespace
