// The MATLAB-compatibility exports of the MEX module: over the library's array routines, and
// absent from the library itself.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "matlab/emx_extra.h"

namespace {

TEST(EmxExtra, CapacitySaturatesAtInt32Max) {
  // One-byte elements: the saturated block is 2 GiB of untouched zero pages.
  emxArray_boolean_T* a = nullptr;
  emxInit_boolean_T(nullptr, &a, 1, 0);
  a->size[0] = 1;
  emxEnsureCapacity_boolean_T(a, 0);
  a->capacity = 1073741824;  // as if grown that far already
  a->size[0] = 1073741825;
  emxEnsureCapacity_boolean_T(a, 0);
  EXPECT_EQ(a->capacity, 2147483647);
  emxFree_boolean_T(&a);
}

TEST(EmxExtra, RootFormsRegisterOnTheRootContext) {
  Quintarel_initialize();
  emxArray_creal_T* c = nullptr;
  emxInit_creal_T(&c, 2, 1);
  c->size[0] = 3;
  c->size[1] = 2;
  emxEnsureCapacity_creal_T(c, 0);
  EXPECT_EQ(c->capacity, 16);
  c->data[5].im = 1.5;
  emxFree_creal_T(&c);  // also takes it off the root context's cleanup stack
  EXPECT_EQ(c, nullptr);
  Quintarel_terminate();
}

void addBoth(void* a, void* b) { *static_cast<int*>(a) += *static_cast<int*>(b); }

TEST(EmxExtra, LockerRunsTheCallbackOnce) {
  int sum = 2, add = 3;
  emlrtLockerFunction(addBoth, &sum, &add);
  emlrtLockerFunction(addBoth, &sum, &add);  // the lock was released
  EXPECT_EQ(sum, 8);
}

TEST(EmxExtra, TheLibraryExportsNoneOfThem) {
  void* library = dlopen(QUINTAREL_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  EXPECT_NE(dlsym(library, "Quintarel"), nullptr);
  EXPECT_NE(dlsym(library, "emxInit_real_T"), nullptr);
  for (const char* name : {"emlrtLockerFunction", "emxInit_boolean_T", "emxInit_int32_T", "emxInit_creal_T",
                           "emxEnsureCapacity_creal_T1", "emxFree_boolean_T", "emlrtMexFcnProperties"}) {
    EXPECT_EQ(dlsym(library, name), nullptr) << name;
  }
  dlclose(library);
}

}  // namespace
