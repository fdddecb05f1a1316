#!/bin/sh
# The same batch serially and as 1, 2 and 3 MPI ranks: summary.csv (every cross section and
# error to the last bit, every seed) must be identical; and so must one ion's rotations shared
# among the ranks, run to a target error (its JSON but for times and threads), alone and as a
# batch of one.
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

ion="$fixtures/water_ion.xyz"
set -- -n 300 --target-error 3% -j 2
"$quintarel" "$ion" "$@" --json | grep -v -e '"wall_time_s"' -e '"threads"' > "$work/ion_serial.json"
"$quintarel" batch "$ion" "$@" -q -o "$work/one_serial" > /dev/null
grep -q '"reached": true' "$work/ion_serial.json"
for ranks in 2 3; do
  $launch -n $ranks "$quintarel" "$ion" "$@" --json | grep -v -e '"wall_time_s"' -e '"threads"' > "$work/ion_ranks$ranks.json"
  cmp "$work/ion_serial.json" "$work/ion_ranks$ranks.json"
  $launch -n $ranks "$quintarel" batch "$ion" "$@" -q -o "$work/one_ranks$ranks" > /dev/null
  cmp "$work/one_serial/summary.csv" "$work/one_ranks$ranks/summary.csv"
done
echo "serial and 1, 2, 3 ranks agree"
