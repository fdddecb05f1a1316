#!/bin/sh
# The program without its MPI module beside it: started by hand it runs (MPI is not loaded);
# started by a launcher, or with a launcher's variables set, it fails with one line naming
# the missing module, said by the first rank only.
#   mpi_module.sh MPIEXEC QUINTAREL FIXTURES
set -u
mpiexec=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$2" "$dir/quintarel"
fail() { echo "FAILED: $*"; cat "$dir/stderr"; exit 1; }
"$dir/quintarel" "$3/water_ion.xyz" -n 200 -r 1 --ion-mass 50 -q >"$dir/stdout" 2>"$dir/stderr" || fail "run by hand"
grep -q "CCS  = [0-9]" "$dir/stdout" || fail "run by hand printed no CCS"
message="quintarel: the MPI module libquintarel_mpi.so is missing"
PMI_SIZE=1 PMI_RANK=0 "$dir/quintarel" --version >"$dir/stdout" 2>"$dir/stderr" && fail "PMI_RANK set: succeeded"
[ "$(wc -l <"$dir/stderr")" -eq 1 ] || fail "PMI_RANK set: not one line"
grep -q "^$message" "$dir/stderr" || fail "PMI_RANK set: message"
# Open MPI refuses root unless told; the variables mean nothing to other launchers.
OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 \
  "$mpiexec" --oversubscribe -n 2 "$dir/quintarel" --version >"$dir/stdout" 2>"$dir/stderr" && fail "mpiexec: succeeded"
[ "$(grep -c "^$message" "$dir/stderr")" -eq 1 ] || fail "mpiexec: not said once"
echo ok
