#!/bin/sh
# Ctrl-C while the conformers of --smiles are built (RDKit's embedding has no point where it
# could stop): the program ends at once with 130 and says so.
#   interrupt_while_building.sh QUINTAREL
set -u
out=$(mktemp -d)
# Thousands of conformers of a long chain: embedding takes far longer than the wait below.
"$1" --smiles 'CCCCCCCCCCCCCCCCCCCCCCCCCCCCCC(=O)O' --conformers 5000 -n 10 -r 1 >"$out/stdout" 2>"$out/stderr" &
pid=$!
sleep 3
kill -INT "$pid"
# The handler may not be installed yet on a slow machine: ask again, then give up.
for i in 1 2 3 4 5 6 7 8 9 10; do
  kill -0 "$pid" 2>/dev/null || break
  sleep 1
  kill -INT "$pid" 2>/dev/null
done
kill -KILL "$pid" 2>/dev/null
wait "$pid"
rc=$?
cat "$out/stderr"
grep -q "interrupted while building conformers" "$out/stderr"
found=$?
rm -rf "$out"
[ "$rc" -eq 130 ] && [ "$found" -eq 0 ]
