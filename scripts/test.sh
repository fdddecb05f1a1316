#!/usr/bin/env bash
# Builds Quintarel and runs the whole test suite (C++ tests, Octave module tests, CLI tests;
# in the release run also the Windows x64 cross build under Wine).
#   scripts/test.sh              release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
"./scripts/install-deps.sh"
# The folders include each other one way only (the layers in README.md, Layout).
/usr/bin/python3 scripts/include_graph.py --check >/dev/null
jobs=$(nproc)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQUINTAREL_SANITIZE=ON -DQUINTAREL_BUILD_BENCH=OFF
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  label_args=(-LE no-sanitize)
else
  dir=build
  # The Windows x64 cross build, run under Wine by the same ctest (docs/windows.md).
  ./scripts/build-windows.sh build-windows/dist
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUINTAREL_WINDOWS_DIR="$PWD/build-windows/dist"
  label_args=()
fi
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${label_args[@]}"
