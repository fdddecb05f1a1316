#!/bin/sh
# The program without its RDKit module beside it: a run of any other format works (RDKit is
# not loaded for it), and SDF and SMILES runs fail with one line naming the missing module.
#   rdkit_module.sh QUINTAREL FIXTURES
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$1" "$dir/quintarel"
fail() { echo "FAILED: $*"; cat "$dir/stderr"; exit 1; }
"$dir/quintarel" "$2/water_ion.xyz" -n 200 -r 1 --ion-mass 50 -q >"$dir/stdout" 2>"$dir/stderr" || fail "xyz run"
grep -q "CCS  = [0-9]" "$dir/stdout" || fail "xyz run printed no CCS"
for run in "$2/two_ions.sdf" "--smiles CCO"; do
  # shellcheck disable=SC2086
  "$dir/quintarel" $run -n 200 -r 1 -q >"$dir/stdout" 2>"$dir/stderr" && fail "$run without the module succeeded"
  [ "$(wc -l <"$dir/stderr")" -eq 1 ] || fail "$run: not one line"
  grep -q "the RDKit module libquintarel_rdkit.so is missing" "$dir/stderr" || fail "$run: message"
done
echo ok
