/* Several Windows threads calling quintarel.dll at once: every call gives, bit for bit, what
 * the same call gives alone on the main thread. Windows threads (CreateThread), the DLL's
 * thread-local contexts and its statically linked OpenMP run-time all take part. */
#include <windows.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quintarel/quintarel.h"

/* Runs a few fixed calls one by one on the main thread, then repeats them on several threads at
   once and compares the stored bit patterns. Each Call record carries the inputs in and the
   results out, so run needs no other shared data of this program. The solitary runs must finish
   before the first thread starts, as they are the reference. */
#define CASES 4
#define THREADS 8
#define RESULTS 16 /* out1's six elements, then out2 ... out12 and out16 but out5 */

typedef struct {
  double seed;
  double atoms;  /* 1 or 2 charged atoms */
  /* Kept as integers so that memcmp tests exact bits: +0 and -0 differ, and a NaN equals itself
     only with the same payload. */
  uint64_t bits[RESULTS];
  const char *error;
} Call;

static void run(Call *call) {
  /* Row 1 reads (-1.2, 0, 0, 1.5, 0.5): entries 0, 2, 4, 6 and 8. */
  double table2[10] = {-1.2, 1.2, 0.0, 0.0, 0.0, 0.0, 1.5, 1.5, 0.5, 0.5}; /* two atoms, column-major */
  double table1[5] = {0.0, 0.0, 0.0, 1.5, 1.0};
  const int two = call->atoms == 2.0;
  int32_T size[2] = {two ? 2 : 1, 5};
  emxArray_real_T table = {two ? table2 : table1, size, two ? 10 : 5, 2, 0};
  Quintarel_initialize();
  emlrtCTX ctx = emlrtGetRootTLSGlobal();
  emxArray_real_T *out1 = NULL;
  emxInit_real_T(ctx, &out1, 2, 0);
  double U_vel = 0, out[17] = {0};
  /* With these values v_t is about 420.7. */
  const double kT = 1.380649e-23 * 298.15, m = 4.65173e-26, v_t = sqrt(2 * kT / m);
  Quintarel(ctx, 10, 100, 1, 1, 100, &U_vel, 1, 1.602176634e-19, 1e-25, 1.380649e-23, 298.15, 300,
            1.145021, 4.876e-38, 2, 1.72594e-32, 1, m, 474.703, 559.246, 0, &table, call->atoms, 1.5, v_t,
            call->seed, 1, out1, &out[2], &out[3], &out[4], &out[6], &out[7], &out[8], &out[9], &out[10],
            &out[11], &out[12], &out[16]);
  call->error = Quintarel_lastErrorId();
  memset(call->bits, 0, sizeof call->bits);
  if (call->error == NULL && out1->size[0] * out1->size[1] == 6) {
    int k = 0;
    for (int i = 0; i < 6; ++i) memcpy(&call->bits[k++], &out1->data[i], 8);
    const int rest[] = {2, 3, 4, 6, 7, 8, 9, 10, 11, 12};
    for (int i = 0; i < 10; ++i) memcpy(&call->bits[k++], &out[rest[i]], 8);
  }
  emxFree_real_T(&out1);
  Quintarel_terminate();
}

static Call g_alone[CASES];
/* Static, so the records outlive the threads; each thread writes only its own slot and no lock is
   needed. */
static Call g_together[THREADS];

static DWORD WINAPI worker(LPVOID argument) {
  run((Call *)argument);
  return 0;
}

int main(void) {
  int failures = 0;
  for (int c = 0; c < CASES; ++c) {
    g_alone[c].seed = 3.0 + c;
    /* Atoms alternate 1, 2, 1, 2 while seeds run from 3 to 6. */
    g_alone[c].atoms = 1.0 + c % 2;
    run(&g_alone[c]);
    if (g_alone[c].error != NULL) {
      fprintf(stderr, "case %d alone: %s\n", c, g_alone[c].error);
      return 1;
    }
  }
  HANDLE threads[THREADS];
  for (int t = 0; t < THREADS; ++t) {
    /* Threads t and t + 4 repeat the same case: threads 1 and 5 both use seed 4 with two atoms. */
    g_together[t].seed = g_alone[t % CASES].seed;
    g_together[t].atoms = g_alone[t % CASES].atoms;
    threads[t] = CreateThread(NULL, 0, worker, &g_together[t], 0, NULL);
    if (threads[t] == NULL) return 1;
  }
  /* Results may be read only once all threads have ended. */
  WaitForMultipleObjects(THREADS, threads, TRUE, INFINITE);
  for (int t = 0; t < THREADS; ++t) {
    CloseHandle(threads[t]);
    const Call *alone = &g_alone[t % CASES];
    if (g_together[t].error != NULL || memcmp(g_together[t].bits, alone->bits, sizeof alone->bits) != 0) {
      fprintf(stderr, "thread %d: results differ from the same call alone (%s)\n", t,
              g_together[t].error ? g_together[t].error : "no error");
      ++failures;
    }
  }
  if (failures == 0) printf("threads caller: %d threads, same bits as alone\n", THREADS);
  return failures == 0 ? 0 : 1;
}
