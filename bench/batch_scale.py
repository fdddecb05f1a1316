#!/usr/bin/python3
"""Scale benchmark of `quintarel batch`: an ensemble of conformers of a small drug and frames
of a protein, each to a target error, timed with one process and with MPI ranks x threads.

  bench/batch_scale.py --quintarel build/cli/quintarel --work /tmp/scale
      [--conformers 1000] [--frames 100] [--target 1%] [--frame-target 1%]
      [--threads 15] [--ranks 3] [--rank-threads 5]

Inputs are made by the script (nothing is downloaded): conformers of protonated ondansetron
by RDKit's ETKDG (python3-rdkit), one xyz file each, and frames of ubiquitin 4+ (the first of
the three copies in examples/ubq3.table) as copies with every atom displaced by a Gaussian of
0.2 A and the whole turned at random -- a stand-in for an MD trajectory -- listed in a CSV
with their charge. Both runs of an ensemble must give the same summary.csv; the script checks.
"""
import argparse
import csv
import math
import os
import pathlib
import random
import shutil
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
ONDANSETRON_H = "Cn1c2ccccc2c2c1CCC(C2=O)Cc1[nH+]ccn1C"  # protonated on the imidazole


def conformers(folder, count, seed=7):
    from rdkit import Chem
    from rdkit.Chem import AllChem
    folder.mkdir(parents=True, exist_ok=True)
    listing = folder / "conformers.csv"
    if listing.exists():
        rows = listing.read_text().splitlines()
        if len(rows) == count + 1:
            return listing
        if len(rows) > count + 1:  # the first `count` of the conformers made before
            part = folder / f"conformers_{count}.csv"
            part.write_text("\n".join(rows[:count + 1]) + "\n")
            return part
    mol = Chem.AddHs(Chem.MolFromSmiles(ONDANSETRON_H))
    params = AllChem.ETKDGv3()
    params.randomSeed = seed
    params.pruneRmsThresh = -1.0
    ids = list(AllChem.EmbedMultipleConfs(mol, numConfs=count, params=params))
    # MMFF-relaxed, energies in kcal/mol (the batch's default unit for Boltzmann weights).
    energies = {cid: e for cid, (_, e) in zip(ids, AllChem.MMFFOptimizeMoleculeConfs(mol, maxIters=200))}
    with listing.open("w", newline="") as out:
        w = csv.writer(out)
        w.writerow(["file", "id", "energy"])
        for k, cid in enumerate(ids, 1):
            conf = mol.GetConformer(cid)
            name = f"c{k:04d}.xyz"
            with (folder / name).open("w") as f:
                f.write(f"{mol.GetNumAtoms()}\nondansetron H+ conformer {k} (ETKDG, MMFF)\n")
                for atom in mol.GetAtoms():
                    p = conf.GetAtomPosition(atom.GetIdx())
                    f.write(f"{atom.GetSymbol()} {p.x:.5f} {p.y:.5f} {p.z:.5f}\n")
            w.writerow([name, f"c{k:04d}", f"{energies.get(cid, 0.0):.6f}"])
    return listing


def rotation(rng):
    # A uniformly random rotation from a random unit quaternion.
    q = [rng.gauss(0, 1) for _ in range(4)]
    n = math.sqrt(sum(v * v for v in q))
    a, b, c, d = (v / n for v in q)
    return [[a*a + b*b - c*c - d*d, 2*(b*c - a*d), 2*(b*d + a*c)],
            [2*(b*c + a*d), a*a - b*b + c*c - d*d, 2*(c*d - a*b)],
            [2*(b*d - a*c), 2*(c*d + a*b), a*a - b*b - c*c + d*d]]


def frames(folder, count, seed=11):
    folder.mkdir(parents=True, exist_ok=True)
    listing = folder / "frames.csv"
    if listing.exists() and sum(1 for _ in listing.open()) == count + 1:
        return listing
    rows = [line.split() for line in (ROOT / "examples" / "ubq3.table").read_text().splitlines()[1:] if line.strip()]
    atoms = [[float(v) for v in r] for r in rows[:len(rows) // 3]]  # the first copy: ubiquitin 4+
    centre = [sum(a[i] for a in atoms) / len(atoms) for i in range(3)]
    rng = random.Random(seed)
    with listing.open("w", newline="") as out:
        w = csv.writer(out)
        w.writerow(["file", "id", "charge"])
        for k in range(1, count + 1):
            m = rotation(rng)
            name = f"f{k:03d}.table"
            with (folder / name).open("w") as f:
                f.write(f"# ubiquitin 4+ frame {k}: examples/ubq3.table copy 1, atoms displaced by N(0, 0.2 A), turned at random\n")
                for x, y, z, radius, charge in atoms:
                    p = [x - centre[0] + rng.gauss(0, 0.2), y - centre[1] + rng.gauss(0, 0.2), z - centre[2] + rng.gauss(0, 0.2)]
                    r = [sum(m[i][j] * p[j] for j in range(3)) for i in range(3)]
                    f.write(f"{r[0]:.4f} {r[1]:.4f} {r[2]:.4f} {radius:.3f} {charge:.4f}\n")
            w.writerow([name, f"f{k:03d}", "4"])
    return listing


def timed(command, log):
    start = time.monotonic()
    with open(log, "w") as out:
        subprocess.run(command, check=True, stdout=out, stderr=subprocess.STDOUT)
    return time.monotonic() - start


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quintarel", default=str(ROOT / "build" / "cli" / "quintarel"))
    p.add_argument("--work", required=True)
    p.add_argument("--conformers", type=int, default=1000)
    p.add_argument("--frames", type=int, default=100)
    p.add_argument("--target", default="1%")
    p.add_argument("--frame-target", default="1%")
    p.add_argument("--threads", type=int, default=os.cpu_count())
    p.add_argument("--ranks", type=int, default=3)
    p.add_argument("--rank-threads", type=int, default=5)
    a = p.parse_args()
    work = pathlib.Path(a.work)
    launcher = [shutil.which("mpirun") or "mpirun", "-n", str(a.ranks), "--oversubscribe", "--bind-to", "none"]
    if os.geteuid() == 0:
        launcher.append("--allow-run-as-root")

    cases = []
    if a.conformers > 0:
        cases.append(("ondansetron conformers", conformers(work / "conformers", a.conformers), ["--target-error", a.target]))
    if a.frames > 0:
        cases.append(("ubiquitin 4+ frames", frames(work / "frames", a.frames),
                      ["--target-error", a.frame_target, "--ion-mass", "8568.9"]))
    print(f"| ensemble | structures | target | 1 process x {a.threads} threads | {a.ranks} ranks x {a.rank_threads} threads |")
    print("|---|---|---|---|---|")
    for name, listing, extra in cases:
        count = sum(1 for _ in listing.open()) - 1
        runs = {}
        for label, prefix, threads in (("serial", [], a.threads), ("mpi", launcher, a.rank_threads)):
            out = work / f"{listing.stem}.{label}"
            shutil.rmtree(out, ignore_errors=True)
            command = prefix + [a.quintarel, "batch", str(listing), "--output", str(out), "--gas", "N2",
                                "--threads", str(threads), "--quiet", *extra]
            runs[label] = (timed(command, work / f"{listing.stem}.{label}.log"), out)
        same = (runs["serial"][1] / "summary.csv").read_bytes() == (runs["mpi"][1] / "summary.csv").read_bytes()
        if not same:
            sys.exit(f"{name}: the MPI run's summary.csv differs from the single process's")
        print(f"| {name} | {count} | {extra[1]} | {runs['serial'][0]:.1f} s | {runs['mpi'][0]:.1f} s |")


if __name__ == "__main__":
    main()
