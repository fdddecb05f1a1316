// The call boundary: records and references a caller gets wrong, and counts whose arrays
// could not be held, are refused with "Quintarel:invalidInput" before anything is run or
// written.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "quintarel/quintarel.h"
#include "support.h"

namespace {

// One set of arguments for run(), in which a case spoils what it needs. The velocity goes in
// through the U_vel pointer here, so p.U_vel is not read.
struct Call {
  qt::KernelParams p;
  double* U_vel;
  emxArray_real_T* out1;
  double* out[11];  // out2, out3, out4, out6, out7, out8, out9, out10, out11, out12, out16
};

// Returns the error id the call left behind, null when it was accepted. The context is fetched on
// each call, so the module must be initialised first.
const char* run(const Call& c) {
  Quintarel(emlrtGetRootTLSGlobal(), c.p.boxdomain, c.p.deltatenhance, c.p.random_C, c.p.diffusive,
            c.p.multiplier, c.U_vel, c.p.z, c.p.e, c.p.m_w, c.p.Kb, c.p.T0, c.p.N_total, c.p.rho_g, c.p.Kappa,
            c.p.n_rotations, c.p.Force_const, c.p.a, c.p.m_gas, c.p.v_c, c.p.v_c2, c.p.v_c_return, c.p.DATA_atoms,
            c.p.Number_atoms, c.p.r_probe, c.p.v_c_t, c.p.seedn, c.p.RezuvoVE, c.out1, c.out[0], c.out[1],
            c.out[2], c.out[3], c.out[4], c.out[5], c.out[6], c.out[7], c.out[8], c.out[9], c.out[10]);
  return Quintarel_lastErrorId();
}

TEST(CallBoundary, FaultyRecordsReferencesAndCountsAreRefused) {
  Quintarel_initialize();
  kerneltest::TestContext context;
  emxArray_real_T* table = context.matrix({{0.0, 0.0, 0.0, 1.7}, {1.5, 0.0, 0.0, 1.7}});
  emxArray_real_T* out1 = nullptr;
  emxInit_real_T(nullptr, &out1, 2, 0);
  double results[11];
  double uVel = 0.0;
  int32_T wrongSize[2] = {2, 4};
  emxArray_real_T foreign = *table;  // the same block described wrongly by each case

  struct Case {
    const char* what;
    // Changes the fresh Call it is given. The lambdas that capture by reference also write foreign
    // and wrongSize, which the loop resets before every case.
    std::function<void(Call&)> spoil;
  };
  const Case cases[] = {
      {"U_vel NULL", [](Call& c) { c.U_vel = nullptr; }},
      {"out1 NULL", [](Call& c) { c.out1 = nullptr; }},
      {"out2 NULL", [](Call& c) { c.out[0] = nullptr; }},
      {"out7 NULL", [](Call& c) { c.out[4] = nullptr; }},
      {"out16 NULL", [](Call& c) { c.out[10] = nullptr; }},
      {"DATA_atoms NULL", [](Call& c) { c.p.DATA_atoms = nullptr; }},
      {"DATA_atoms size NULL", [&](Call& c) { foreign.size = nullptr; c.p.DATA_atoms = &foreign; }},
      {"DATA_atoms data NULL", [&](Call& c) { foreign.data = nullptr; c.p.DATA_atoms = &foreign; }},
      {"DATA_atoms size beyond capacity",
       [&](Call& c) {
         // Claims 200000 x 4 = 800000 elements over a block made for 2 x 4. Number_atoms is raised
         // to match, so that the row count and the atom count still agree.
         wrongSize[0] = 200000;
         foreign.size = wrongSize;
         c.p.DATA_atoms = &foreign;
         c.p.Number_atoms = 200000;
       }},
      {"DATA_atoms extents whose product overflows 32 bits",
       [&](Call& c) {
         // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits. A wrapped product would pass any
         // comparison with the capacity, set here to the largest int.
         wrongSize[0] = 65536;
         wrongSize[1] = 65536;
         foreign.size = wrongSize;
         foreign.capacity = 2147483647;
         c.p.DATA_atoms = &foreign;
         c.p.Number_atoms = 65536;
       }},
      {"DATA_atoms negative extent", [&](Call& c) { wrongSize[1] = -4; foreign.size = wrongSize; c.p.DATA_atoms = &foreign; }},
      {"out1 size beyond capacity", [](Call& c) { c.out1->size[0] = 5; c.out1->size[1] = 3; }},
      {"out1 size NULL", [](Call& c) { c.out1->size = nullptr; }},
      {"n_rotations 1.5e9", [](Call& c) { c.p.n_rotations = 1.5e9; }},
      {"n_rotations 2147483647", [](Call& c) { c.p.n_rotations = 2147483647.0; }},
      {"N_total 715827883", [](Call& c) { c.p.N_total = 715827883.0; }},
  };
  for (const Case& k : cases) {
    foreign = *table;
    wrongSize[0] = 2;
    wrongSize[1] = 4;
    for (double& r : results) r = -7.0;
    // One case nulls the size pointer inside out1 itself, not in a copy. Without the saved pointer
    // the later cases would have no extents to work with.
    int32_T* savedSize = out1->size;
    Call c{kerneltest::physicalParams(table), &uVel, out1, {}};
    for (int i = 0; i < 11; ++i) c.out[i] = &results[i];
    k.spoil(c);
    const char* id = run(c);
    EXPECT_STREQ(id != nullptr ? id : "(none)", "Quintarel:invalidInput") << k.what;
    for (double r : results) EXPECT_EQ(r, -7.0) << k.what << ": a result was written";
    // The pointer goes back first because the next two lines write through it. The 5 x 3 case
    // changed the real extents, so they return to 0 x 0.
    out1->size = savedSize;
    out1->size[0] = 0;
    out1->size[1] = 0;
  }
  // The untouched call runs.
  Call good{kerneltest::physicalParams(table), &uVel, out1, {}};
  // Same parameters and references as the cases start from, so their refusals come from the
  // spoiled field and not from the common setup.
  for (int i = 0; i < 11; ++i) good.out[i] = &results[i];
  EXPECT_EQ(run(good), nullptr);
  emxFree_real_T(&out1);
  Quintarel_terminate();
}

}  // namespace
