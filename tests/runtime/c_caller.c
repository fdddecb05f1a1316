/* A plain C caller of libquintarel: the whole host-less sequence on a one-atom ion, plus an
 * invalid input, checked without any C++ in sight. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "quintarel/quintarel.h"

static int failures = 0;
#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                               \
    }                                                           \
  } while (0)

static void run(double number_atoms, double *out9, double *out7, const char **error) {
  double atom[5] = {0.0, 0.0, 0.0, 1.5, 1.0}; /* x y z radius charge */
  int32_T atom_size[2] = {1, 5};
  emxArray_real_T table = {atom, atom_size, 5, 2, 0};
  emlrtCTX ctx = emlrtGetRootTLSGlobal();
  emxArray_real_T *out1 = NULL;
  emxInit_real_T(ctx, &out1, 2, 0);
  double U_vel = 42.0, out2 = 0, out3, out4, out6, out8, out10, out11, out12, out16;
  const double kT = 1.380649e-23 * 298.15, m = 4.65173e-26, v_t = sqrt(2 * kT / m);
  Quintarel(ctx, 10, 100, 1, 1, 100, &U_vel, 1, 1.602176634e-19, 1e-25, 1.380649e-23, 298.15,
            4000, 1.145021, 0, 2, 0, 0, m, 474.703, 559.246, 0, &table, number_atoms, 1.5, v_t, 7,
            1, out1, &out2, &out3, &out4, &out6, out7, &out8, out9, &out10, &out11, &out12, &out16);
  *error = Quintarel_lastErrorId();
  if (*error == NULL) {
    CHECK(out1->size[0] == 2 && out1->size[1] == 3);
    CHECK(out2 == 1.0 && out3 == 0.0 && out16 == 0.0);
    CHECK(U_vel == 42.0);
  }
  emxFree_real_T(&out1);
  CHECK(out1 == NULL);
}

int main(void) {
  double out9 = 0, out7 = 0;
  const char *error = NULL;
  Quintarel_initialize();
  run(1.0, &out9, &out7, &error);
  CHECK(error == NULL);
  CHECK(out7 == 4000.0);
  /* Hard sphere of contact radius 3 A, specular: the cross section is pi*9 A^2 (4000
   * trajectories per rotation put the statistical error near 5%). */
  CHECK(fabs(out9 - 28.274) < 0.15 * 28.274);
  run(2.0, &out9, &out7, &error); /* Number_atoms disagrees with the table */
  CHECK(error != NULL && strcmp(error, "Quintarel:invalidInput") == 0);
  Quintarel_terminate();
  if (failures == 0) printf("c caller: ok\n");
  return failures == 0 ? 0 : 1;
}
