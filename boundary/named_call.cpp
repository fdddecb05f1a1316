// The named interface: Quintarel_run makes the host-array records of one call from a
// QuintarelInputs, calls the 27-argument entry and hands the results back as a
// QuintarelResults, with a status code for the error the thread's last-error state holds.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "host/host.h"
#include "quintarel/quintarel.h"

namespace {

struct InputInfo {
  const char* name;
  const char* unit;
  const char* meaning;
};

// The same row maker is passed for both parameters of the list, so an entry becomes one InputInfo
// whichever of the two it is written with, and rows keep the order of the list.
#define QUINTAREL_INFO_(name, unit, meaning) {#name, unit, meaning},
constexpr InputInfo kInputs[] = {QUINTAREL_INPUTS(QUINTAREL_INFO_, QUINTAREL_INFO_)};
#undef QUINTAREL_INFO_
// Ties the table to the published count: inputInfo checks its index against QUINTAREL_INPUT_COUNT,
// so a list that grew or shrank alone must not compile.
static_assert(sizeof kInputs / sizeof kInputs[0] == QUINTAREL_INPUT_COUNT);

// Indexes run from 0 to QUINTAREL_INPUT_COUNT - 1; anything else gives null, which the three
// lookup functions below pass on to their caller.
const InputInfo* inputInfo(int index) {
  return index >= 0 && index < QUINTAREL_INPUT_COUNT ? &kInputs[index] : nullptr;
}

// NaN marks a number that was not computed. The old out1 pointer is overwritten, not freed, so a
// struct that still holds a block must go through Quintarel_freeResults before it is used for
// another run.
void clearResults(QuintarelResults* r) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  *r = QuintarelResults{nullptr, 0, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan, nan};
}

// A null id means that no error is held. Ids without a code of their own, such as
// "Quintarel:notInitialized" or "Quintarel:internal", become QUINTAREL_FAILED.
int statusOf(const char* id) {
  if (id == nullptr) return QUINTAREL_OK;
  const std::string which(id);
  if (which == "Quintarel:invalidInput") return QUINTAREL_INVALID_INPUT;
  if (which == qt::host::kInterruptedId) return QUINTAREL_INTERRUPTED;
  if (which == "Quintarel:outOfMemory") return QUINTAREL_OUT_OF_MEMORY;
  return QUINTAREL_FAILED;
}

// Stores the error and derives the code from the same id, so the returned status and the
// last-error text agree.
int fail(const char* id, const char* message) {
  qt::host::setLastError({id, message});
  return statusOf(id);
}

// The call itself; the records are freed on every way out.
int runCall(const QuintarelInputs& in, QuintarelResults& res) {
  // A null table passes when either extent is 0; the entry then refuses it because it has no atoms
  // or too few columns.
  if (in.DATA_atoms_rows < 0 || in.DATA_atoms_cols < 0 ||
      (in.DATA_atoms == nullptr && in.DATA_atoms_rows > 0 && in.DATA_atoms_cols > 0)) {
    return fail("Quintarel:invalidInput", "DATA_atoms must point to DATA_atoms_rows x DATA_atoms_cols doubles");
  }
  // Declared before Quintarel_initialize so that each return and exception below also reaches
  // Quintarel_terminate. The arrays are freed first, because terminating closes the root context
  // they were made on.
  struct Records {
    emxArray_real_T* table = nullptr;
    emxArray_real_T* out1 = nullptr;
    ~Records() {
      if (out1 != nullptr) emxFree_real_T(&out1);
      if (table != nullptr) emxFree_real_T(&table);
      Quintarel_terminate();
    }
  } records;
  Quintarel_initialize();
  emlrtCTX context = emlrtGetRootTLSGlobal();
  // The kernel only reads its table: it gets the caller's block, not a copy.
  const std::size_t count = static_cast<std::size_t>(in.DATA_atoms_rows) * static_cast<std::size_t>(in.DATA_atoms_cols);
  // 2147483647 is the largest int32_t, the type of capacity: 50000 x 50000 = 2500000000 elements
  // would not fit the cast below.
  if (count > 2147483647u) return fail("Quintarel:invalidInput", "DATA_atoms has more elements than a record can hold");
  emxInit_real_T(context, &records.table, 2, 0);
  records.table->size[0] = in.DATA_atoms_rows;
  records.table->size[1] = in.DATA_atoms_cols;
  records.table->capacity = static_cast<int32_t>(count);
  records.table->data = const_cast<double*>(in.DATA_atoms);
  records.table->ownsData = 0;
  emxInit_real_T(context, &records.out1, 2, 0);

  // The entry takes this value by pointer and may change it. A local copy leaves the caller's
  // inputs as they were, and what it holds after the call is out5.
  double uVel = in.U_vel;
  Quintarel(context, in.boxdomain, in.deltatenhance, in.random_C, in.diffusive, in.multiplier, &uVel, in.z, in.e,
            in.m_w, in.Kb, in.T0, in.N_total, in.rho_g, in.Kappa, in.n_rotations, in.Force_const, in.a, in.m_gas,
            in.v_c, in.v_c2, in.v_c_return, records.table, in.Number_atoms, in.r_probe, in.v_c_t, in.seedn,
            in.RezuvoVE, records.out1, &res.out2, &res.out3, &res.out4, &res.out6, &res.out7, &res.out8, &res.out9,
            &res.out10, &res.out11, &res.out12, &res.out16);
  res.out5 = uVel;
  if (const int status = statusOf(Quintarel_lastErrorId()); status != QUINTAREL_OK) {
    // Copied into strings because the pointers lead into the last-error state, which setLastError
    // rewrites.
    const std::string id = Quintarel_lastErrorId(), message = Quintarel_lastErrorMessage();
    clearResults(&res);
    qt::host::setLastError({id, message});  // the results are cleared, the error kept
    return status;
  }
  const std::size_t rows = static_cast<std::size_t>(records.out1->size[0]);
  if (rows > 0) {
    // Taken from malloc to match the std::free in Quintarel_freeResults. With 0 rows out1 stays
    // null and the call still succeeds.
    res.out1 = static_cast<double*>(std::malloc(rows * 3 * sizeof(double)));
    if (res.out1 == nullptr) {
      clearResults(&res);
      return fail("Quintarel:outOfMemory", "no memory for out1");
    }
    std::memcpy(res.out1, records.out1->data, rows * 3 * sizeof(double));
  }
  res.out1_rows = static_cast<int32_t>(rows);
  return QUINTAREL_OK;
}

}  // namespace

extern "C" {

// The results are cleared before the inputs are looked at, so a failure leaves NaN and a null
// out1, not values from an earlier run. The handlers keep C++ exceptions from crossing the C
// interface.
int Quintarel_run(const QuintarelInputs* inputs, QuintarelResults* results) {
  if (results == nullptr) return fail("Quintarel:invalidInput", "Quintarel_run needs a QuintarelResults to write");
  clearResults(results);
  if (inputs == nullptr) return fail("Quintarel:invalidInput", "Quintarel_run needs its QuintarelInputs");
  try {
    return runCall(*inputs, *results);
  } catch (const std::bad_alloc&) {
    clearResults(results);
    return fail("Quintarel:outOfMemory", "out of memory");
  } catch (...) {
    clearResults(results);
    return fail("Quintarel:internal", "unexpected failure of the kernel call");
  }
}

// Resetting the pointer makes a second call harmless. The scalar results keep their values.
void Quintarel_freeResults(QuintarelResults* results) {
  if (results == nullptr) return;
  std::free(results->out1);
  results->out1 = nullptr;
  results->out1_rows = 0;
}

const char* Quintarel_inputName(int index) {
  const InputInfo* info = inputInfo(index);
  return info != nullptr ? info->name : nullptr;
}

const char* Quintarel_inputUnit(int index) {
  const InputInfo* info = inputInfo(index);
  return info != nullptr ? info->unit : nullptr;
}

const char* Quintarel_inputMeaning(int index) {
  const InputInfo* info = inputInfo(index);
  return info != nullptr ? info->meaning : nullptr;
}

}  // extern "C"
