#!/usr/bin/python3
"""Cross section of every frame of an MD trajectory (or every model of a multi-model PDB),
read with MDAnalysis, and the distribution of the frames' cross sections.

    examples/trajectory_ccs.py examples/tma_models.pdb --plot ccs.png
    examples/trajectory_ccs.py topology.pdb trajectory.xtc --select "not resname SOL" --every 10

Each frame is computed with its own seed (seed + frame index), so the frames' statistical
errors are independent. Needs the quintarel package (PYTHONPATH=build/python or installed) and
Debian's python3-mdanalysis and python3-matplotlib.
"""

import argparse
import sys
import warnings

import numpy as np

import quintarel
import quintarel.plot


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("topology", help="structure or topology file MDAnalysis reads (PDB, GRO, PSF, ...)")
    parser.add_argument("trajectory", nargs="*", help="trajectory files (XTC, DCD, TRR, ...); none: the topology's models")
    parser.add_argument("--select", default="all", help="MDAnalysis selection of the ion's atoms")
    parser.add_argument("--every", type=int, default=1, help="use every n-th frame")
    parser.add_argument("--gas", default="N2")
    parser.add_argument("--charge", type=float, default=None, help="total charge in e (default: +1)")
    parser.add_argument("--rotations", type=int, default=None)
    parser.add_argument("--trajectories", type=int, default=None)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--plot", help="figure of the series and the distribution (.png or .svg)")
    args = parser.parse_args(argv)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # MDAnalysis's deprecation and guessing notes
        import MDAnalysis as mda
        universe = mda.Universe(args.topology, *args.trajectory)
    atoms = universe.select_atoms(args.select)
    if hasattr(atoms, "elements") and all(atoms.elements):
        elements = [str(e).capitalize() for e in atoms.elements]
    else:
        elements = [str(t).capitalize() for t in atoms.types]  # guessed from the atom names

    frames, results = [], []
    for ts in universe.trajectory[::args.every]:
        ion = quintarel.Ion(atoms.positions.astype(float), elements=elements)
        result = quintarel.ccs(ion, gas=args.gas, charge=args.charge, rotations=args.rotations,
                               trajectories=args.trajectories, seed=args.seed + ts.frame)
        frames.append(ts.frame)
        results.append(result)
        print(f"frame {ts.frame:6d}  CCS {result.ccs:9.2f} +/- {result.ccs_error:6.2f} A^2  K0 {result.K0:.4f} cm^2/(V s)")

    ccs = np.array([r.ccs for r in results])
    sd = ccs.std(ddof=1) if len(ccs) > 1 else float("nan")
    print(f"{len(ccs)} frames: mean CCS {ccs.mean():.2f} A^2, SD over the frames {sd:.2f} A^2, "
          f"mean statistical error {np.mean([r.ccs_error for r in results]):.2f} A^2 ({results[0].model})")
    if args.plot:
        plt = quintarel.plot._pyplot()
        fig, axes = plt.subplots(1, 2, figsize=(10, 4), gridspec_kw={"width_ratios": [2, 1]})
        quintarel.plot.ensemble(results, axes=axes, labels=frames)
        fig.tight_layout()
        fig.savefig(args.plot, dpi=120)
        print(f"figure: {args.plot}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
