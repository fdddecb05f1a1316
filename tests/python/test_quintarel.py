"""The Python package against the program: same seed, same numbers to the last bit; the raw
kernel call; errors as exceptions; Ctrl-C; several threads at once; the plots.

Run by CTest with PYTHONPATH=build/python, QUINTAREL (the program) and QUINTAREL_SOURCE set.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quintarel
import quintarel.plot

SOURCE = pathlib.Path(os.environ.get("QUINTAREL_SOURCE", pathlib.Path(__file__).resolve().parents[2]))
PROGRAM = os.environ.get("QUINTAREL")
FIXTURES = SOURCE / "tests" / "cli" / "fixtures"
TMA = SOURCE / "examples" / "tma.xyz"


def program_json(*args):
    if PROGRAM is None:
        pytest.skip("QUINTAREL (the program) not given")
    done = subprocess.run([PROGRAM, *map(str, args), "--json", "-q"], capture_output=True, text=True, check=True)
    return json.loads(done.stdout)


def without_times(document):
    for run in document["runs"]:
        run["results"].pop("wall_time_s")
    return document


# (file, program options, ccs() keywords, set)
CASES = [
    (TMA, ["-r", "6", "-n", "400"], dict(rotations=6, trajectories=400), 1),
    (TMA, ["-g", "He", "-T", "350", "-p", "50000", "-s", "9", "-r", "3", "-n", "300"],
     dict(gas="He", temperature=350, pressure=50000, seed=9, rotations=3, trajectories=300), 1),
    (TMA, ["--axes", "-n", "300", "--model", "elements"], dict(axes=True, trajectories=300, model="elements"), 1),
    (FIXTURES / "two_conformers.mfj", ["--set", "2", "--ion-mass", "40", "-z", "2", "-r", "4", "-n", "200"],
     dict(ion_mass=40, charge=2, rotations=4, trajectories=200), 2),
    (TMA, ["--target-error", "3%", "-n", "300"], dict(target_error="3%", trajectories=300), 1),
    (TMA, ["--target-error", "9", "--max-rotations", "40", "-n", "100"], dict(target_error=9, max_rotations=40, trajectories=100), 1),
    # The program's trajectories per rotation and most rotations, which the package must not restate.
    (TMA, ["--target-error", "4%"], dict(target_error="4%"), 1),
]


@pytest.mark.parametrize("path, options, keywords, set_", CASES,
                         ids=["n2", "he-other-conditions", "axes", "mfj-set-2", "target-error", "target-in-A2-capped", "sampling-defaults"])
def test_same_seed_same_document_as_the_program(path, options, keywords, set_):
    expected = without_times(program_json(path, *options))
    result = quintarel.ccs(quintarel.Ion.from_file(str(path), set=set_), **keywords)
    assert without_times(result.to_dict()) == expected
    r = expected["runs"][0]["results"]
    assert result.ccs == r["ccs_A2"]
    assert list(result.ccs_per_rotation) == r["ccs_per_rotation_A2"]
    assert result.model == expected["model"]["name"]
    assert result.inputs["seedn"] == expected["runs"][0]["kernel_inputs"]["seedn"]


def test_ion_from_arrays_is_the_ion_from_its_file():
    from_file = quintarel.Ion.from_file(str(TMA))
    assert from_file.elements[0] == "N" and from_file.coords.shape == (17, 3) and from_file.radii is None
    arrays = quintarel.Ion(from_file.coords, elements=[e.lower() for e in from_file.elements])
    a = quintarel.ccs(from_file, rotations=3, trajectories=300)
    b = quintarel.ccs(arrays, rotations=3, trajectories=300)
    assert list(a.ccs_per_rotation) == list(b.ccs_per_rotation) and a.K0 == b.K0
    # Radii and charges from arrays reach the kernel's table as given.
    table = np.array([[0, 0, 0], [1.2, 0, 0]], dtype=float)
    ion = quintarel.Ion(table, radii=[1.5, 1.7], charges=[0.25, 0.75])
    inputs = quintarel.ccs(ion, rotations=2, trajectories=100, ion_mass=20, model="elements").inputs
    assert inputs["DATA_atoms"].tolist() == [[0, 0, 0, 1.5, 0.25], [1.2, 0, 0, 1.7, 0.75]]
    assert inputs["z"] == 1.0
    # A calibrated model puts the charge at the centroid unless the partial charges are kept.
    assert quintarel.ccs(ion, rotations=2, trajectories=100).inputs["DATA_atoms"].shape == (2, 4)
    assert quintarel.ccs(ion, rotations=2, trajectories=100, partial_charges=True).inputs["DATA_atoms"].shape == (2, 5)
    assert [len(i) for i in quintarel.read_ions(str(FIXTURES / "two_conformers.mfj"))] == [3, 3]


def test_kernel_takes_the_inputs_by_name_and_gives_the_calls_results():
    result = quintarel.ccs(quintarel.Ion.from_file(str(TMA)), rotations=2, trajectories=300)
    first_call = result.to_dict()["runs"][0]["kernel_calls"][0]
    inputs = dict(result.inputs, n_rotations=1.0)  # call 1 keeps the seed; each call is one rotation
    out = quintarel.kernel(**inputs)
    assert list(out) == [f"out{k}" for k in range(1, 17)]
    assert out["out1"].tolist() == first_call["outputs"]["out1"]
    for k in (2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 16):
        assert out[f"out{k}"] == first_call["outputs"][f"out{k}"], k
    assert out["out13"].shape == (0, 0)
    assert quintarel.input_names[21] == "DATA_atoms" and len(quintarel.input_names) == 27


def test_errors_are_exceptions_with_the_kernels_identifier():
    ion = quintarel.Ion.from_file(str(TMA))
    inputs = dict(quintarel.ccs(ion, rotations=2, trajectories=100).inputs)
    with pytest.raises(quintarel.KernelError) as stopped:
        quintarel.kernel(**dict(inputs, Number_atoms=3.0))
    assert stopped.value.identifier == "Quintarel:invalidInput" and "Number_atoms" in stopped.value.message
    cases = [
        (lambda: quintarel.kernel(**{k: v for k, v in inputs.items() if k != "T0"}), TypeError, "T0"),
        (lambda: quintarel.kernel(**inputs, T1=1.0), TypeError, "T1"),
        (lambda: quintarel.ccs(ion, gas="Xe"), quintarel.InputError, "Xe"),
        (lambda: quintarel.ccs(ion, model="no-such-model"), quintarel.InputError, "no-such-model"),
        (lambda: quintarel.ccs(ion, temperature=-1), quintarel.InputError, "temperature"),
        (lambda: quintarel.ccs(ion, rotations=2.5), quintarel.InputError, "rotations"),
        (lambda: quintarel.ccs(ion, target_error="1%", rotations=10), quintarel.InputError, "target_error"),
        (lambda: quintarel.ccs(ion, target_error="1 percent"), quintarel.InputError, "target-error"),
        (lambda: quintarel.ccs(ion, target_error="1%", max_rotations=1), quintarel.InputError, "max_rotations"),
        (lambda: quintarel.Ion.from_file(str(FIXTURES / "missing.xyz")), quintarel.InputError, "missing.xyz"),
        (lambda: quintarel.Ion.from_file(str(TMA), set=2), quintarel.InputError, "set 2"),
        (lambda: quintarel.Ion(np.zeros((2, 2)), elements=["C", "C"]), ValueError, "(n, 3)"),
        (lambda: quintarel.Ion(np.zeros((1, 3)), elements=["Qq"]), ValueError, "Qq"),
        (lambda: quintarel.Ion(np.zeros((1, 3))), ValueError, "elements or radii"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind, match=None) as raised:
            call()
        assert text in str(raised.value), (text, str(raised.value))
    assert issubclass(quintarel.InputError, ValueError) and issubclass(quintarel.KernelError, RuntimeError)


def test_progress_sees_every_rotation_and_can_stop_the_run():
    ion = quintarel.Ion.from_file(str(TMA))
    seen = []
    result = quintarel.ccs(ion, rotations=4, trajectories=200, progress=lambda *a: seen.append(a))
    assert [(done, total) for done, total, _, _ in seen] == [(1, 4), (2, 4), (3, 4), (4, 4)]
    assert seen[-1][2] == result.ccs and seen[-1][3] == result.ccs_error and np.isnan(seen[0][3])

    def stop(done, total, ccs, error):
        if done == 2:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        quintarel.ccs(ion, rotations=50, trajectories=200, progress=stop)


def test_ctrl_c_raises_keyboard_interrupt_and_the_module_stays_usable():
    script = f"""
import os, signal, threading, time, quintarel
ion = quintarel.Ion.from_file({str(TMA)!r})
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    quintarel.ccs(ion, rotations=100000, trajectories=2500)
    print("completed")
except KeyboardInterrupt:
    print("interrupted")
print(quintarel.ccs(ion, rotations=2, trajectories=100).ccs > 0)
"""
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=600)
    assert done.stdout.split() == ["interrupted", "True"], done.stdout + done.stderr


def test_threads_at_once_give_each_calls_own_result_and_release_the_gil():
    ion = quintarel.Ion.from_file(str(TMA))
    seeds = [1, 2, 3, 4]
    alone = {s: list(quintarel.ccs(ion, rotations=4, trajectories=3000, seed=s).ccs_per_rotation) for s in seeds}
    together = {}

    def work(seed):
        together[seed] = list(quintarel.ccs(ion, rotations=4, trajectories=3000, seed=seed).ccs_per_rotation)

    workers = [threading.Thread(target=work, args=(s,)) for s in seeds]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert together == alone

    # A calculation of hours on a worker thread: this thread can only stop it if the worker
    # does not hold the GIL while it computes.
    stopped = []

    def endless():
        try:
            quintarel.ccs(ion, rotations=1e6, trajectories=1e5)
        except KeyboardInterrupt:
            stopped.append(True)

    worker = threading.Thread(target=endless)
    worker.start()
    time.sleep(0.5)  # into the calculation (an earlier request would stop it as well)
    quintarel.interrupt()
    worker.join(timeout=300)
    assert not worker.is_alive() and stopped == [True]
    assert quintarel.ccs(ion, rotations=2, trajectories=100).ccs > 0


def test_plots_of_one_run_and_of_many(tmp_path):
    ion = quintarel.Ion.from_file(str(TMA))
    one = quintarel.ccs(ion, rotations=5, trajectories=200)
    many = [quintarel.ccs(i, rotations=3, trajectories=200, ion_mass=40) for i in
            quintarel.read_ions(str(FIXTURES / "two_conformers.mfj"))]
    quintarel.plot.save(one, tmp_path / "one.png")
    quintarel.plot.save(many, tmp_path / "many.svg")
    assert (tmp_path / "one.png").read_bytes()[:4] == b"\x89PNG"
    assert b"<svg" in (tmp_path / "many.svg").read_bytes()
    mean, error = quintarel.plot.running_mean([1.0, 2.0, 3.0])
    assert mean.tolist() == [1.0, 1.5, 2.0] and np.isnan(error[0]) and error[2] == pytest.approx(1 / np.sqrt(3))
    with pytest.raises(ValueError):
        quintarel.plot.save(one, tmp_path / "one.pdf")
    if PROGRAM is not None:  # the program's --plot draws with the same module
        subprocess.run([PROGRAM, str(TMA), "-r", "3", "-n", "100", "-q", "--plot", str(tmp_path / "cli.svg")],
                       check=True, capture_output=True)
        assert b"<svg" in (tmp_path / "cli.svg").read_bytes()


def test_trajectory_example_computes_every_model(tmp_path):
    pytest.importorskip("MDAnalysis")
    done = subprocess.run([sys.executable, str(SOURCE / "examples" / "trajectory_ccs.py"), str(SOURCE / "examples" / "tma_models.pdb"),
                           "--rotations", "2", "--trajectories", "100", "--plot", str(tmp_path / "frames.png")],
                          capture_output=True, text=True, check=True)
    assert done.stdout.count("frame ") == 5 and "5 frames: mean CCS" in done.stdout
    assert (tmp_path / "frames.png").exists()
