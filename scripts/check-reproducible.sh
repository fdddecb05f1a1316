#!/usr/bin/env bash
# Builds the checked-out sources twice, from two copies in different folders made at different
# times, and compares the bytes of the library, the program and the MEX modules.
#   scripts/check-reproducible.sh [build type]     (default Release)
set -euo pipefail
cd "$(dirname "$0")/.."
type=${1:-Release}
work=$(mktemp -d "${TMPDIR:-/tmp}/quintarel-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
outputs=(libquintarel.so cli/quintarel cli/libquintarel_rdkit.so cli/libquintarel_mpi.so octave/Quintarel.mex octave/quintarel_calculate.mex
         python/quintarel/_quintarel.so)
for copy in first second; do
  mkdir -p "$work/$copy-sources"
  git ls-files -z | xargs -0 cp --parents -t "$work/$copy-sources"
  cmake -S "$work/$copy-sources" -B "$work/$copy-build" -DCMAKE_BUILD_TYPE="$type" \
        -DQUINTAREL_BUILD_TESTS=OFF -DQUINTAREL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$work/$copy-build" -j 8 >/dev/null
  for module in "$work/$copy-build"/python/quintarel/_quintarel.*.so; do
    [ -e "$module" ] && cp "$module" "$work/$copy-build/python/quintarel/_quintarel.so"
  done
  sleep 1  # the second copy's files are younger
done
status=0
for file in "${outputs[@]}"; do
  if [ ! -e "$work/first-build/$file" ]; then
    echo "not built: $file"
  elif cmp -s "$work/first-build/$file" "$work/second-build/$file"; then
    echo "same bytes: $file"
  else
    echo "DIFFERENT: $file" >&2
    status=1
  fi
done
exit $status
