"""Cross sections of many (ion, model) pairs by the quintarel program, cached and in parallel.

Every run passes all model settings explicitly (atom radii in a plain table, probe radius,
diffuse fraction, re-emission, time step) on top of `--model elements`, so what is computed
does not depend on the program's default model. Runs of one ion share the seed: differences
between parameter settings are then common-random-number differences, far less noisy than
the runs themselves, and the fit sees a smooth objective.
"""
from __future__ import annotations

import dataclasses
import hashlib
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from ccsdata import Ion


@dataclasses.dataclass(frozen=True)
class Contact:
    """Settings of one run besides the atom table."""
    gas: str
    probe: float              # angstrom
    diffuse: float            # fraction a of diffuse contacts
    reemission: str = "thermal"
    deltatenhance: float = 1600.0
    rotations: int = 20
    trajectories: int = 5000
    seed: int = 1


@dataclasses.dataclass
class Job:
    ion: Ion
    radii: np.ndarray          # per atom, angstrom (without the probe)
    charges: np.ndarray | None  # per atom (NaN: no charge site); None: whole charge at the centroid
    contact: Contact
    structure_tag: str = "shipped"

    def table(self) -> str:
        rows = []
        for i, (x, y, z) in enumerate(self.ion.coords):
            row = f"{x:.6f} {y:.6f} {z:.6f} {self.radii[i]:.6f}"
            if self.charges is not None:
                q = self.charges[i]
                row += " nan" if np.isnan(q) else f" {q:.8f}"
            rows.append(row)
        return "\n".join(rows) + "\n"

    def key(self) -> str:
        h = hashlib.sha1()
        h.update(self.table().encode())
        h.update(json.dumps(dataclasses.asdict(self.contact), sort_keys=True).encode())
        h.update(str(self.ion.charge).encode())
        return h.hexdigest()


def program() -> str:
    path = os.environ.get("QUINTAREL", "")
    if path:
        return path
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "build", "cli", "quintarel")


def _supports_models(exe: str) -> bool:
    out = subprocess.run([exe, "--help"], capture_output=True, text=True).stdout
    return "--model" in out


def _run_one(args: tuple[str, str, str, Contact, int, bool]) -> tuple[str, dict]:
    key, exe, table, c, charge, models = args
    with tempfile.NamedTemporaryFile("w", suffix=".table", delete=False) as f:
        f.write(table)
        path = f.name
    cmd = [exe, path, "-q", "--json", "-j", "1", "--gas", c.gas, "-z", str(charge),
           "--probe-radius", repr(c.probe), "-a", repr(c.diffuse), "--reemission", c.reemission,
           "--deltatenhance", repr(c.deltatenhance), "-r", str(c.rotations), "-n", str(c.trajectories),
           "-s", str(c.seed)]
    if models:
        cmd += ["--model", "elements"]
    started = time.time()
    proc = subprocess.run(cmd, capture_output=True, text=True)
    os.unlink(path)
    if proc.returncode != 0:
        return key, {"error": proc.stderr.strip()}
    result = json.loads(proc.stdout)["runs"][0]["results"]
    return key, {"ccs": result["ccs_A2"], "se": result["ccs_std_error_A2"], "seconds": time.time() - started}


class Runner:
    """Runs jobs once; results persist in a JSON-lines cache keyed by the job's content."""

    def __init__(self, cache_path: str, jobs: int = max(1, (os.cpu_count() or 2) - 1), exe: str | None = None):
        self.cache_path = cache_path
        self.jobs = jobs
        self.exe = exe or program()
        self.cache: dict[str, dict] = {}
        if os.path.exists(cache_path):
            with open(cache_path) as f:
                for line in f:
                    if line.strip():
                        entry = json.loads(line)
                        self.cache[entry["key"]] = entry["result"]

    def run(self, jobs: list[Job], label: str = "runs") -> list[dict]:
        keys = [job.key() for job in jobs]
        todo = {}
        for key, job in zip(keys, jobs):
            if key not in self.cache and key not in todo:
                todo[key] = job
        if todo:
            models = _supports_models(self.exe)
            args = [(k, self.exe, j.table(), j.contact, j.ion.charge, models) for k, j in todo.items()]
            # Largest first, so that the pool does not wait on one big ion at the end.
            args.sort(key=lambda a: -len(a[2]))
            os.makedirs(os.path.dirname(self.cache_path) or ".", exist_ok=True)
            started = time.time()
            with multiprocessing.Pool(self.jobs) as pool, open(self.cache_path, "a") as out:
                for done, (key, result) in enumerate(pool.imap_unordered(_run_one, args), 1):
                    self.cache[key] = result
                    out.write(json.dumps({"key": key, "result": result}) + "\n")
                    out.flush()
                    if done % 50 == 0 or done == len(args):
                        print(f"\r{label}: {done}/{len(args)} new runs, {time.time() - started:.0f} s",
                              end="", file=sys.stderr, flush=True)
            print(file=sys.stderr)
        results = [self.cache[k] for k in keys]
        for job, result in zip(jobs, results):
            if "error" in result:
                raise RuntimeError(f"{job.ion.id}: {result['error']}")
        return results
