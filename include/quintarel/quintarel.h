/*
 * Quintarel: Monte Carlo momentum-transfer kernel for polyatomic ions in a buffer gas.
 *
 * Public C interface of libquintarel. A host-less caller runs a calculation as
 *
 *     Quintarel_initialize();
 *     emxArray_real_T *out1 = NULL;
 *     emxInit_real_T(emlrtGetRootTLSGlobal(), &out1, 2, 0);
 *     Quintarel(emlrtGetRootTLSGlobal(), boxdomain, ..., RezuvoVE, out1, &out2, ..., &out16);
 *     if (Quintarel_lastErrorId() != NULL) { ...the call was stopped; outputs are not valid... }
 *     emxFree_real_T(&out1);
 *     Quintarel_terminate();
 *
 * Records passed to the emxFree_ routines must have been made by the emxInit_ routines.
 *
 * Threads: several host threads may call Quintarel at once. Each thread gets its own context
 * from emlrtGetRootTLSGlobal (made on first use while the module is initialised), and every
 * call keeps its working state to itself; results do not depend on what other threads do.
 * Quintarel_initialize / Quintarel_terminate pair up per caller: the module stays initialised
 * while any initialisation is unmatched, and terminate closes the calling thread's context
 * (a call with a closed context fails with "Quintarel:notInitialized").
 *
 * The named interface does the same in one call, with the inputs and results as fields:
 *
 *     QuintarelInputs in = { .boxdomain = 40, ..., .DATA_atoms = table, .DATA_atoms_rows = n,
 *                            .DATA_atoms_cols = 5, .Number_atoms = n, ... };
 *     QuintarelResults out;
 *     if (Quintarel_run(&in, &out) != QUINTAREL_OK) {
 *       fprintf(stderr, "%s (%s)\n", Quintarel_lastErrorMessage(), Quintarel_lastErrorId());
 *     }
 *     ...out.out9, out.out10...
 *     Quintarel_freeResults(&out);
 */
#ifndef QUINTAREL_QUINTAREL_H
#define QUINTAREL_QUINTAREL_H

#include <stdint.h>

#include "quintarel/inputs.h"

#if defined(_WIN32)
#define QUINTAREL_API __declspec(dllexport)
#else
#define QUINTAREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef double real_T;
typedef int32_t int32_T;
typedef uint8_t boolean_T; /* one byte holding 0 or 1 */

typedef struct {
  real_T re;
  real_T im;
} creal_T;

/* Variable-size, column-major arrays. Element (i, j) of an m x n array is data[i + m*j]. */
#define QUINTAREL_EMX_RECORD(NAME, ELEMENT) \
  typedef struct NAME {                     \
    ELEMENT *data;                          \
    int32_T *size;                          \
    int32_T capacity;                       \
    int32_T dimensionCount;                 \
    boolean_T ownsData;                     \
  } NAME;

QUINTAREL_EMX_RECORD(emxArray_real_T, real_T)
QUINTAREL_EMX_RECORD(emxArray_int32_T, int32_T)
QUINTAREL_EMX_RECORD(emxArray_boolean_T, boolean_T)
QUINTAREL_EMX_RECORD(emxArray_creal_T, creal_T)
#undef QUINTAREL_EMX_RECORD

/* Opaque run-time context of one thread (see emlrtGetRootTLSGlobal). */
typedef struct QuintarelContext QuintarelContext;
typedef QuintarelContext *emlrtCTX;

/* ---- Kernel -------------------------------------------------------------------------- */

/* The kernel call: the calling thread's context, 27 inputs, out1 (an empty two-dimensional
 * record made by the caller) and references that receive out2, out3, out4, out6, out7,
 * out8, out9, out10, out11, out12 and out16. out5 is the value behind U_vel, unchanged. */
QUINTAREL_API void Quintarel(emlrtCTX context, real_T boxdomain, real_T deltatenhance,
                             real_T random_C, real_T diffusive, real_T multiplier,
                             real_T *U_vel, real_T z, real_T e, real_T m_w, real_T Kb,
                             real_T T0, real_T N_total, real_T rho_g, real_T Kappa,
                             real_T n_rotations, real_T Force_const, real_T a, real_T m_gas,
                             real_T v_c, real_T v_c2, real_T v_c_return,
                             const emxArray_real_T *DATA_atoms, real_T Number_atoms,
                             real_T r_probe, real_T v_c_t, real_T seedn, real_T RezuvoVE,
                             emxArray_real_T *out1, real_T *out2, real_T *out3, real_T *out4,
                             real_T *out6, real_T *out7, real_T *out8, real_T *out9,
                             real_T *out10, real_T *out11, real_T *out12, real_T *out16);

/* ---- Module lifecycle ---------------------------------------------------------------- */

QUINTAREL_API void Quintarel_initialize(void);
QUINTAREL_API void Quintarel_terminate(void);
QUINTAREL_API void Quintarel_atexit(void);
/* The calling thread's context; NULL while the module is not initialised. */
QUINTAREL_API emlrtCTX emlrtGetRootTLSGlobal(void);

/* ---- Variable-size arrays ------------------------------------------------------------ */

/* Context form: register != 0 puts the new array on the context's cleanup stack, so that
 * an error unwinding the caller frees it. */
QUINTAREL_API void emxInit_real_T(emlrtCTX context, emxArray_real_T **handle,
                                  int32_T dimensionCount, boolean_T register_);
QUINTAREL_API void emxInit_real_T1(emlrtCTX context, emxArray_real_T **handle,
                                   int32_T dimensionCount, boolean_T register_);
QUINTAREL_API void emxInit_int32_T1(emlrtCTX context, emxArray_int32_T **handle,
                                    int32_T dimensionCount, boolean_T register_);

/* Call after writing new extents into size[], with the element count held before. */
QUINTAREL_API void emxEnsureCapacity_real_T(emxArray_real_T *array, int32_T oldCount);
QUINTAREL_API void emxEnsureCapacity_real_T1(emxArray_real_T *array, int32_T oldCount);
QUINTAREL_API void emxEnsureCapacity_int32_T1(emxArray_int32_T *array, int32_T oldCount);

/* Frees the record, its extents and (when owned) its elements; leaves *handle NULL. */
QUINTAREL_API void emxFree_real_T(emxArray_real_T **handle);
QUINTAREL_API void emxFree_int32_T(emxArray_int32_T **handle);

/* ---- Host-less services -------------------------------------------------------------- */

/* Identifier and message of the error that stopped the last Quintarel call on this thread,
 * or NULL when it completed. */
QUINTAREL_API const char *Quintarel_lastErrorId(void);
QUINTAREL_API const char *Quintarel_lastErrorMessage(void);

/* Trajectory counts of rotation `rotation` (1-based) of the last Quintarel call on this
 * thread, when it completed: trajectories launched, those that ended on the step limit of a
 * flight (neither contact nor exit: what they would still have transferred is lost, which
 * biases the result), and those that touched the ion at least once. Returns 1, or 0 (nothing
 * written) when that call has no such rotation. Diagnostics only: no result depends on them.
 * NULL pointers are skipped. */
QUINTAREL_API int Quintarel_lastRotationCounts(int rotation, real_T *launched, real_T *step_limited,
                                               real_T *touched);

/* Ask a running calculation to stop at its next poll (safe from a signal handler). The
 * request is consumed when the call it stopped returns. */
QUINTAREL_API void Quintarel_requestInterrupt(void);
/* Withdraw a request no call has consumed (one that arrived after the last call ended). */
QUINTAREL_API void Quintarel_clearInterrupt(void);

/* Console for the kernel's message line, for every thread; NULL restores standard output. */
typedef void (*Quintarel_ConsoleFn)(const char *text, void *user);
QUINTAREL_API void Quintarel_setConsole(Quintarel_ConsoleFn write, void *user);

/* Called on the calling thread after each finished rotation (1-based) of a call. It sees
 * progress only and cannot change any result. NULL removes it. */
typedef void (*Quintarel_ProgressFn)(int rotations_done, int rotations_total, void *user);
QUINTAREL_API void Quintarel_setProgress(Quintarel_ProgressFn report, void *user);

/* The same for the calls the calling thread makes only; set, they take precedence over the
 * process-wide ones (for callers that run calls on several threads). NULL removes them. */
QUINTAREL_API void Quintarel_setThreadConsole(Quintarel_ConsoleFn write, void *user);
QUINTAREL_API void Quintarel_setThreadProgress(Quintarel_ProgressFn report, void *user);

/* ---- Named interface ------------------------------------------------------------------ */

/* The 27 inputs by name (units and meaning in quintarel/inputs.h). The atom table is
 * DATA_atoms_rows x DATA_atoms_cols doubles, column-major (atom i's column j at
 * DATA_atoms[i + DATA_atoms_rows * j]); it is read only, during the call. */
typedef struct QuintarelInputs {
#define QUINTAREL_SCALAR_FIELD_(name, unit, meaning) double name;
#define QUINTAREL_TABLE_FIELD_(name, unit, meaning) \
  const double *name;                              \
  int32_t name##_rows;                             \
  int32_t name##_cols;
  QUINTAREL_INPUTS(QUINTAREL_SCALAR_FIELD_, QUINTAREL_TABLE_FIELD_)
#undef QUINTAREL_SCALAR_FIELD_
#undef QUINTAREL_TABLE_FIELD_
} QuintarelInputs;

/* The results of one call, named as the 27-argument call returns them. out13 to out15 are
 * empty arrays there and have no field. */
typedef struct QuintarelResults {
  double *out1;      /* out1_rows x 3, column-major: per rotation the normalised momentum
                        transfer along x, y, z (the flow is along x with random orientations;
                        row r holds axis view r with RezuvoVE = 0). Made by Quintarel_run,
                        freed by Quintarel_freeResults. */
  int32_t out1_rows; /* rotations run */
  double out2;       /* 1 */
  double out3;       /* 0 */
  double out4;       /* 0 */
  double out5;       /* U_vel as passed, m/s */
  double out6;       /* 0 */
  double out7;       /* trajectories run per rotation */
  double out8;       /* 0 */
  double out9;       /* collision cross section, angstrom^2 (from the mean of the rotations'
                        mobility factors; with RezuvoVE = 0 from the eigenvalues of out1) */
  double out10;      /* mobility that goes with out9, cm^2/(V s); K0 when rho_g is the
                        standard density */
  double out11;      /* cross section, angstrom^2: out9 with random orientations; with
                        RezuvoVE = 0 from the mean of the eigenvalues */
  double out12;      /* mobility that goes with out11, cm^2/(V s) */
  double out16;      /* 0 */
} QuintarelResults;

/* Status of Quintarel_run; the identifier and message of a failure are those of
 * Quintarel_lastErrorId and Quintarel_lastErrorMessage on the calling thread. */
enum QuintarelStatus {
  QUINTAREL_OK = 0,
  QUINTAREL_INVALID_INPUT = 1, /* "Quintarel:invalidInput" (also a NULL argument) */
  QUINTAREL_INTERRUPTED = 2,   /* "Quintarel:interrupted": Quintarel_requestInterrupt */
  QUINTAREL_OUT_OF_MEMORY = 3, /* "Quintarel:outOfMemory" */
  QUINTAREL_FAILED = 4         /* any other stop of the kernel; see the identifier */
};

/* One whole kernel call: initialize, call, terminate. Do not wrap it in
 * Quintarel_initialize/Quintarel_terminate. *results is always written (out1 NULL and the
 * scalars NaN on failure), so Quintarel_freeResults may always follow. */
QUINTAREL_API int Quintarel_run(const QuintarelInputs *inputs, QuintarelResults *results);
QUINTAREL_API void Quintarel_freeResults(QuintarelResults *results);

/* Name, unit and meaning of input `index` (0-based argument position); NULL outside 0..26. */
QUINTAREL_API const char *Quintarel_inputName(int index);
QUINTAREL_API const char *Quintarel_inputUnit(int index);
QUINTAREL_API const char *Quintarel_inputMeaning(int index);

#ifdef __cplusplus
}
#endif

#endif /* QUINTAREL_QUINTAREL_H */
