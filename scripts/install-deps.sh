#!/usr/bin/env bash
# Installs every build, test and host dependency on a fresh Debian 12 machine.
# Non-interactive and idempotent: packages already present are left alone.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
packages=(
  build-essential cmake pkg-config
  libopenblas-openmp-dev liblapacke-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev zlib1g-dev
  octave liboctave-dev python3 python3-pytest git
  python3-numpy python3-scipy python3-matplotlib python3-rdkit
  pybind11-dev python3-dev python3-mdanalysis  # the Python package quintarel and its trajectory example
  libopenmpi-dev openmpi-bin  # MPI batches (cli/comm.cpp) and their mpirun tests
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix gfortran-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64 dpkg-dev  # Windows x64 cross build, tested under Wine
  librdkit-dev gemmi-dev tao-pegtl-dev  # structure readers: SDF/mol2/SMILES (RDKit), PDB/mmCIF (gemmi, whose CIF parser needs PEGTL)
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
