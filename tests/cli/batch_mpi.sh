#!/bin/sh
# The same batch serially and as 1, 2 and 3 MPI ranks: summary.csv (every cross section and
# error to the last bit, every seed) must be identical.
#   batch_mpi.sh MPIEXEC QUINTAREL FIXTURES WORKDIR
set -eu
mpiexec=$1 quintarel=$2 fixtures=$3 work=$4
rm -rf "$work"
mkdir -p "$work"
launch="$mpiexec --oversubscribe"
if [ "$(id -u)" = 0 ]; then launch="$launch --allow-run-as-root"; fi
set -- "$fixtures/water_ion.xyz" "$fixtures/ammonium.pdb" "$fixtures/two_conformers.mfj" -n 300 -r 3 -q -j 2
"$quintarel" batch "$@" -o "$work/serial" > "$work/serial.out"
for ranks in 1 2 3; do
  $launch -n $ranks "$quintarel" batch "$@" -o "$work/ranks$ranks" > "$work/ranks$ranks.out"
  cmp "$work/serial/summary.csv" "$work/ranks$ranks/summary.csv"
  # Only rank 0 writes the report.
  [ "$(grep -c '^batch:' "$work/ranks$ranks.out")" = 1 ]
done
echo "serial and 1, 2, 3 ranks agree"
