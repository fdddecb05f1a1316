#!/usr/bin/env bash
# Convergence study of the accuracy defaults (docs/convergence.md): each shipped example ion
# in N2 at 298.15 K and 1 atm, with every setting at its default except the one varied.
# Prints one line per run: ion, setting, CCS, standard error, launched trajectories, seconds.
#   tests/cli/convergence_study.sh [build-dir] [threads]
set -euo pipefail
cd "$(dirname "$0")/../.."
program=${1:-build}/cli/quintarel
threads=${2:-6}

run() {  # ion trajectories rotations label options...
  local ion=$1 n=$2 r=$3 label=$4
  shift 4
  "$program" "$ion" -n "$n" -r "$r" -j "$threads" -q --json "$@" |
    python3 -c 'import json,sys; j=json.load(sys.stdin)["runs"][0]["results"]; print("%-22s %-26s %10.2f %7.2f %9d %8.1f" % (sys.argv[1], sys.argv[2], j["ccs_A2"], j["ccs_std_error_A2"], j["trajectories_launched"], j["wall_time_s"]))' \
      "$(basename "$ion")" "$label"
}

study() {  # ion trajectories rotations
  local ion=$1 n=$2 r=$3
  run "$ion" "$n" "$r" "defaults"
  for d in 40 80 320; do run "$ion" "$n" "$r" "deltatenhance $d" --deltatenhance "$d"; done
  for e in 5e-3 2e-4; do run "$ion" "$n" "$r" "launch-energy $e" --launch-energy "$e"; done
  run "$ion" "$n" "$r" "vc x2" --vc 949.406
  run "$ion" "$n" "$r" "multiplier 1600" --multiplier 1600
  run "$ion" "$((n * 4))" "$((r / 4))" "4x trajectories, r/4" 
}

printf '%-22s %-26s %10s %7s %9s %8s\n' ion setting "CCS/A^2" "SE" launched seconds
study examples/tma.table 2500 400
study examples/ondansetron.table 2500 400
study examples/c60_2plus.table 2500 400
# Ubiquitin 4+ of the shared molecule set (not shipped): QUINTAREL_DATA names its folder.
ubq=${QUINTAREL_DATA:-../shared/data}/ubq.table
if [ -e "$ubq" ]; then
  study "$ubq" 500 100
else
  echo "ubq.table not found in ${QUINTAREL_DATA:-../shared/data} (set QUINTAREL_DATA): ubiquitin skipped" >&2
fi
