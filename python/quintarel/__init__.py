"""Quintarel: collision cross sections (CCS) and mobilities of ions by Monte Carlo trajectories.

    import quintarel
    ion = quintarel.Ion.from_file("tma.xyz")
    result = quintarel.ccs(ion, gas="N2")
    print(result.ccs, result.ccs_error, result.K0)

The calculation is the command-line program's (``quintarel FILE --json``): the same gas
presets, models, independent rotations and seeds, so the same seed gives the same numbers to
the last bit. See docs/python.md.
"""

from ._quintarel import (  # noqa: F401  (the package's API)
    Ion,
    InputError,
    KernelError,
    Result,
    __version__,
    input_names,
    interrupt,
    kernel,
    read_ions,
)
from ._quintarel import _ccs

__all__ = ["Ion", "InputError", "KernelError", "Result", "ccs", "input_names", "interrupt", "kernel", "read_ions"]


def ccs(ion, gas="N2", temperature=298.15, pressure=101325.0, model=None, rotations=None,
        trajectories=None, target_error=None, seed=1, threads=None, *, max_rotations=None, charge=None,
        ion_mass=None, axes=False, partial_charges=False, progress=None):
    """Cross section and mobility of `ion` in a buffer gas.

    ion            an Ion (Ion.from_file, Ion(coords, elements=..., radii=..., charges=...))
    gas            "N2", "He", "Ar" or "CO2"
    temperature    gas temperature, K
    pressure       gas pressure, Pa
    model          a model name ("n2-2027.1", "elements", ...) or a model file; None: the
                   calibrated model of the gas, else "elements"
    rotations      a fixed number of independent random orientations, each a kernel call of
                   its own; None: as many as target_error needs
    trajectories   trajectories per rotation (default 500)
    target_error   add rotations until the standard error reaches this: "0.5%" (of the CCS),
                   "2A2" or a number (A^2); None with rotations None: "0.5%" (the program's
                   rule: decided after 32 and then every 16 rotations)
    max_rotations  the most rotations target_error may run (None: the program's, 25000)
    seed           whole number; the same seed gives the same result on any thread count
    threads        OpenMP threads for this call (None: OpenMP's choice)
    charge         total charge in e (default: the sum of the partial charges, else +1)
    ion_mass       ion mass in u (default: from the elements; needed for K and K0)
    axes           three orientations along the coordinate axes instead of random ones
    partial_charges keep the ion's partial charges under a model that puts the whole charge
                   at the centroid (the calibrated models do)
    progress       callable(rotations_done, rotations_total, ccs, ccs_error), called after
                   every rotation; an exception it raises stops the calculation

    Returns a Result: ccs, ccs_error (standard error over the rotations, A^2), K, K0 (cm^2/(V s))
    with K_error, K0_error, ccs_per_rotation, target_reached (None without a target), model,
    inputs (the 27 kernel inputs), settings,
    to_dict() (the program's JSON). Raises InputError for settings or ions the calculation
    cannot take, KernelError (with .identifier and .message) when the kernel stops, and
    KeyboardInterrupt on Ctrl-C.
    """
    return _ccs(ion, gas, float(temperature), float(pressure), model,
                None if rotations is None else float(rotations),
                None if trajectories is None else float(trajectories),
                None if target_error is None else target_error if isinstance(target_error, str) else repr(float(target_error)),
                None if max_rotations is None else int(max_rotations), float(seed),
                None if threads is None else int(threads),
                None if charge is None else float(charge),
                None if ion_mass is None else float(ion_mass), bool(axes), bool(partial_charges), progress)
