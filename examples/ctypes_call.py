#!/usr/bin/env python3
"""Calls libquintarel from Python through ctypes, with no host: the cross section and
mobility of tetramethylammonium (examples/tma.table) in N2 at 298.15 K and 1 atm.

usage: ctypes_call.py [path/to/libquintarel.so]
"""
import ctypes
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


class EmxArrayReal(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_double)),
                ("size", ctypes.POINTER(ctypes.c_int32)),
                ("capacity", ctypes.c_int32),
                ("dimensionCount", ctypes.c_int32),
                ("ownsData", ctypes.c_uint8)]


def load_table(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                rows.append([float(v) for v in line.split()])
    return rows


def main():
    lib = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "libquintarel.so")
    lib.emlrtGetRootTLSGlobal.restype = ctypes.c_void_p
    lib.Quintarel_lastErrorId.restype = ctypes.c_char_p
    lib.Quintarel_lastErrorMessage.restype = ctypes.c_char_p

    rows = load_table(os.path.join(HERE, "tma.table"))
    n, cols = len(rows), len(rows[0])
    column_major = (ctypes.c_double * (n * cols))(*[rows[i][j] for j in range(cols) for i in range(n)])
    size = (ctypes.c_int32 * 2)(n, cols)
    table = EmxArrayReal(column_major, size, n * cols, 2, 0)  # the caller keeps the block

    kb, T, m_gas = 1.380649e-23, 298.15, 4.65173e-26  # N2
    v_t = math.sqrt(2 * kb * T / m_gas)
    force = 1.72594e-32
    d = ctypes.c_double
    scalars_before = [40, 160, 1, 1, 800]  # boxdomain deltatenhance random_C diffusive multiplier
    scalars_after = [1, 1.602176634e-19, 74.147 * 1.66053906660e-27, kb, T,  # z e m_w Kb T0
                     2000, 1.145021, force / (2 * v_t ** 2), 8, force,     # N_total rho_g Kappa n_rotations Force_const
                     1, m_gas, math.sqrt(8 * kb * T / (math.pi * m_gas)),   # a m_gas v_c
                     (3 * math.sqrt(math.pi) / 4) * v_t, 0]                 # v_c2 v_c_return

    lib.Quintarel_initialize()
    context = ctypes.c_void_p(lib.emlrtGetRootTLSGlobal())
    out1 = ctypes.POINTER(EmxArrayReal)()
    lib.emxInit_real_T(context, ctypes.byref(out1), 2, 0)
    u_vel = d(0)
    outs = [d() for _ in range(11)]  # out2 out3 out4 out6 out7 out8 out9 out10 out11 out12 out16
    lib.Quintarel(context, *[d(v) for v in scalars_before], ctypes.byref(u_vel),
                  *[d(v) for v in scalars_after], ctypes.byref(table), d(n), d(1.82), d(v_t), d(1), d(1),
                  out1, *[ctypes.byref(o) for o in outs])
    error = lib.Quintarel_lastErrorId()
    rotations = out1.contents.size[0]
    lib.emxFree_real_T(ctypes.byref(out1))
    lib.Quintarel_terminate()
    if error:
        sys.exit("Quintarel stopped: %s (%s)" % (error.decode(), lib.Quintarel_lastErrorMessage().decode()))
    out7, out9, out10 = outs[4].value, outs[6].value, outs[7].value
    print("rotations %d, trajectories in the last %d" % (rotations, out7))
    print("CCS %.1f A^2, mobility %.3f cm^2/(V s)" % (out9, out10))
    if not (rotations == 8 and out7 > 0 and 50 < out9 < 400 and 0.5 < out10 < 5):
        sys.exit("implausible results")


if __name__ == "__main__":
    main()
