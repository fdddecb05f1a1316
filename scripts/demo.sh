#!/usr/bin/env bash
# Installs everything, builds, and computes the cross section and mobility of a shipped
# example ion in nitrogen at 298.15 K and 1 atm.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build -j "$(nproc)" --target quintarel_cli
ion=${1:-examples/tma.xyz}
shift || true
./build/cli/quintarel "$ion" --gas N2 "$@"
