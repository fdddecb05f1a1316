/*
 * Takes emxArray_real_T records through initialising, changing extents, ensuring capacity and
 * freeing. A test writes the new extents into size first, then calls emxEnsureCapacity_real_T,
 * which works from their product and takes the previous element count as its second argument;
 * qt::resize2 covers both steps. Capacity counts elements and may exceed that product.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arrays/emx.h"
#include "host/host.h"

namespace {

struct Growth {
  int32_t startCapacity;  // 0: fresh array
  int32_t newCount;
  int32_t expectedCapacity;
};

TEST(EmxArray, FreshArrayIsEmptyAndOwned) {
  emxArray_real_T* a = nullptr;
  emxInit_real_T(nullptr, &a, 2, 0);
  EXPECT_EQ(a->data, nullptr);
  EXPECT_EQ(a->capacity, 0);
  EXPECT_EQ(a->size[0], 0);
  EXPECT_EQ(a->size[1], 0);
  EXPECT_TRUE(a->ownsData);
  emxEnsureCapacity_real_T(a, 0);  // no change of extents: nothing allocated
  EXPECT_EQ(a->data, nullptr);
  emxFree_real_T(&a);
  EXPECT_EQ(a, nullptr);
  emxFree_real_T(&a);  // freeing a null handle is a no-op
}

TEST(EmxArray, CapacityGrowsByDoublingFrom16) {
  // A fresh array starts at 16, so 100 passes 32 and 64 to reach 128. Otherwise doubling starts
  // from the current capacity: 41 from 40 gives 80, and a count of 0 leaves 40 alone.
  const Growth cases[] = {{0, 1, 16}, {0, 17, 32}, {0, 100, 128}, {40, 41, 80}, {40, 0, 40}};
  for (const Growth& c : cases) {
    emxArray_real_T* a = nullptr;
    emxInit_real_T(nullptr, &a, 1, 0);
    if (c.startCapacity > 0) {
      a->size[0] = c.startCapacity;
      emxEnsureCapacity_real_T(a, 0);
      ASSERT_EQ(a->capacity, 64);  // 40 rounds up; force the stated start
      // The block still holds 64 elements, so the record merely understates it.
      a->capacity = c.startCapacity;
    }
    a->size[0] = c.newCount;
    emxEnsureCapacity_real_T(a, 0);
    EXPECT_EQ(a->capacity, c.expectedCapacity) << "to " << c.newCount << " from " << c.startCapacity;
    emxFree_real_T(&a);
  }
}

TEST(EmxArray, GrowthKeepsOldElementsAndZeroesTheRest) {
  emxArray_real_T* a = nullptr;
  emxInit_real_T(nullptr, &a, 2, 0);
  qt::resize2(a, 4, 4);
  for (int k = 0; k < 16; ++k) a->data[k] = k + 1;
  qt::resize2(a, 4, 5);  // 20 elements: grows to 32
  EXPECT_EQ(a->capacity, 32);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(a->data[k], k + 1);
  for (int k = 16; k < 32; ++k) EXPECT_EQ(a->data[k], 0.0);
  // A negative old count copies nothing.
  a->size[1] = 9;
  // 4 x 9 = 36 elements exceed 32 and force a new block; without that, the values 1 to 16 would
  // remain.
  emxEnsureCapacity_real_T(a, -5);
  for (int k = 0; k < 36; ++k) EXPECT_EQ(a->data[k], 0.0);
  emxFree_real_T(&a);
}

TEST(EmxArray, ZeroExtentNeverAllocates) {
  emxArray_real_T* a = nullptr;
  emxInit_real_T(nullptr, &a, 2, 0);
  a->size[0] = 0;
  a->size[1] = 1000;
  emxEnsureCapacity_real_T(a, 0);
  EXPECT_EQ(a->data, nullptr);
  emxFree_real_T(&a);
}

TEST(EmxArray, ForeignBlockIsCopiedNotReleased) {
  double foreign[6] = {1, 2, 3, 4, 5, 6};
  emxArray_real_T* a = nullptr;
  emxInit_real_T(nullptr, &a, 2, 0);
  a->data = foreign;
  a->size[0] = 2;
  a->size[1] = 3;
  a->capacity = 6;
  a->ownsData = 0;
  a->size[1] = 4;
  // 2 x 4 = 8 elements no longer fit in 6. Doubling 6 would give 12; the expected 16 is the
  // smallest block growth starts from.
  emxEnsureCapacity_real_T(a, 6);
  EXPECT_NE(a->data, foreign);
  EXPECT_TRUE(a->ownsData);
  EXPECT_EQ(a->capacity, 16);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(a->data[k], foreign[k]);
  emxFree_real_T(&a);
  EXPECT_EQ(foreign[5], 6.0);
}

TEST(EmxArray, RecordLayoutIsFixed) {
  // With 8-byte pointers the offsets are 0, 8, 16, 20 and 24.
  EXPECT_EQ(offsetof(emxArray_real_T, data), 0u);
  EXPECT_EQ(offsetof(emxArray_real_T, size), sizeof(void*));
  EXPECT_EQ(offsetof(emxArray_real_T, capacity), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(emxArray_real_T, dimensionCount), 2 * sizeof(void*) + 4);
  EXPECT_EQ(offsetof(emxArray_real_T, ownsData), 2 * sizeof(void*) + 8);
  EXPECT_EQ(sizeof(creal_T), 16u);
  EXPECT_EQ(sizeof(boolean_T), 1u);
}

}  // namespace
