/* A plain C caller of libquintarel: the whole host-less sequence on a one-atom ion, plus an
 * invalid input, checked without any C++ in sight; then the same through the named
 * interface, which must give the 27-argument call's results to the last bit. */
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

/* The named interface on the same ion: equal results, status codes with the thread's error. */
static void runNamed(double out9_positional, double out7_positional) {
  const double atom[5] = {0.0, 0.0, 0.0, 1.5, 1.0};
  const double kT = 1.380649e-23 * 298.15, m = 4.65173e-26;
  QuintarelInputs in = {0};
  in.boxdomain = 10; in.deltatenhance = 100; in.random_C = 1; in.diffusive = 1; in.multiplier = 100;
  in.U_vel = 42.0; in.z = 1; in.e = 1.602176634e-19; in.m_w = 1e-25; in.Kb = 1.380649e-23; in.T0 = 298.15;
  in.N_total = 4000; in.rho_g = 1.145021; in.Kappa = 0; in.n_rotations = 2; in.Force_const = 0; in.a = 0;
  in.m_gas = m; in.v_c = 474.703; in.v_c2 = 559.246; in.v_c_return = 0;
  in.DATA_atoms = atom; in.DATA_atoms_rows = 1; in.DATA_atoms_cols = 5; in.Number_atoms = 1;
  in.r_probe = 1.5; in.v_c_t = sqrt(2 * kT / m); in.seedn = 7; in.RezuvoVE = 1;
  QuintarelResults out;
  CHECK(Quintarel_run(&in, &out) == QUINTAREL_OK);
  CHECK(Quintarel_lastErrorId() == NULL);
  CHECK(out.out9 == out9_positional && out.out7 == out7_positional);
  CHECK(out.out1_rows == 2 && out.out1 != NULL && out.out5 == 42.0 && out.out2 == 1.0);
  Quintarel_freeResults(&out);
  CHECK(out.out1 == NULL);

  in.Number_atoms = 2;
  CHECK(Quintarel_run(&in, &out) == QUINTAREL_INVALID_INPUT);
  CHECK(strcmp(Quintarel_lastErrorId(), "Quintarel:invalidInput") == 0);
  CHECK(strstr(Quintarel_lastErrorMessage(), "Number_atoms") != NULL);
  CHECK(out.out1 == NULL && isnan(out.out9));
  Quintarel_freeResults(&out);
  CHECK(Quintarel_run(NULL, &out) == QUINTAREL_INVALID_INPUT);
  CHECK(Quintarel_run(&in, NULL) == QUINTAREL_INVALID_INPUT);

  CHECK(strcmp(Quintarel_inputName(0), "boxdomain") == 0);
  CHECK(strcmp(Quintarel_inputName(21), "DATA_atoms") == 0);
  CHECK(strcmp(Quintarel_inputName(26), "RezuvoVE") == 0);
  CHECK(strcmp(Quintarel_inputUnit(10), "K") == 0);
  CHECK(Quintarel_inputName(27) == NULL && Quintarel_inputName(-1) == NULL && Quintarel_inputMeaning(27) == NULL);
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
  const double out9_first = out9, out7_first = out7;
  run(2.0, &out9, &out7, &error); /* Number_atoms disagrees with the table */
  CHECK(error != NULL && strcmp(error, "Quintarel:invalidInput") == 0);
  Quintarel_terminate();
  runNamed(out9_first, out7_first);
  if (failures == 0) printf("c caller: ok\n");
  return failures == 0 ? 0 : 1;
}
