#!/usr/bin/env bash
# Cross-builds Quintarel for Windows x64 on Debian (mingw-w64) and collects what a Windows
# user needs, plus the Windows test programs, in OUTDIR:
#
#   scripts/build-windows.sh OUTDIR
#
#   OUTDIR/Quintarel.mexw64                 the MATLAB module
#   OUTDIR/quintarel.dll, quintarel.lib     the host-less library and its import library
#   OUTDIR/include/quintarel/quintarel.h    its public header
#   OUTDIR/quintarel.exe                    the program
#   OUTDIR/tests/                           test programs (tests/windows), run under Wine
#
# Intermediate files go to build-windows/ (or $QUINTAREL_WINDOWS_BUILD). BLAS, LAPACK and
# LAPACKE are built there once from Debian's lapack source package and kept between runs.
set -euo pipefail

if [ $# -ne 1 ] || [ "${1#-}" != "$1" ]; then
  echo "usage: scripts/build-windows.sh OUTDIR" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=${QUINTAREL_WINDOWS_BUILD:-$root/build-windows}
mkdir -p "$work"
work=$(cd "$work" && pwd)
jobs=${QUINTAREL_JOBS:-$(nproc)}
toolchain=$root/cmake/mingw-w64-x86_64.cmake

"$root/scripts/install-deps.sh"

# ---- BLAS, LAPACK and LAPACKE: reference LAPACK from Debian's source package -----------------
# The kernel needs dgemm, dgehrd, dhseqr, zgeev and the LAPACKE wrappers of the last three;
# the real double and complex double parts of the package are built (static, no tests).
lapack=$work/lapack
prefix=$lapack/prefix
stamp=$prefix/.built-1  # bump when the LAPACK configuration below changes

fetch_lapack_source() {
  # apt-get source with a private configuration: the machine's own Debian mirrors as deb-src,
  # nothing changed in /etc/apt.
  local apt=$lapack/apt
  rm -rf "$apt"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial"
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list > "$apt/sources.list"
  else
    : > "$apt/sources.list"
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt/sources.list.d/$(basename "$f")"
  done
  local options=(-q -o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
                 -o "Dir::State::Lists=$apt/lists")
  apt-get "${options[@]}" update >/dev/null
  rm -rf "$lapack/src"
  mkdir -p "$lapack/src"
  (cd "$lapack/src" && apt-get "${options[@]}" source --download-only lapack >/dev/null)
  (cd "$lapack/src" && dpkg-source -x ./*.dsc source >/dev/null)
}

if [ ! -f "$stamp" ]; then
  echo "build-windows: building BLAS/LAPACK/LAPACKE for Windows in $lapack"
  fetch_lapack_source
  rm -rf "$lapack/build" "$prefix"
  cmake -S "$lapack/src/source" -B "$lapack/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF -DTEST_FORTRAN_COMPILER=OFF -DCBLAS=OFF -DLAPACKE=ON \
    -DBUILD_SINGLE=OFF -DBUILD_COMPLEX=OFF -DBUILD_DOUBLE=ON -DBUILD_COMPLEX16=ON \
    -DLAPACKE_BUILD_SINGLE=OFF -DLAPACKE_BUILD_COMPLEX=OFF >"$lapack/configure.log" 2>&1 ||
    { tail -n 30 "$lapack/configure.log" >&2; exit 1; }
  cmake --build "$lapack/build" -j "$jobs" >"$lapack/build.log" 2>&1 ||
    { tail -n 30 "$lapack/build.log" >&2; exit 1; }
  cmake --install "$lapack/build" >/dev/null
  touch "$stamp"
fi

# ---- Quintarel -----------------------------------------------------------------------------
build=$work/quintarel
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DQUINTAREL_LAPACK_PREFIX="$prefix" >/dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$out/include/quintarel" "$out/tests"
cp "$build/quintarel.dll" "$build/quintarel.lib" "$build/cli/quintarel.exe" "$out/"
cp "$root/include/quintarel/quintarel.h" "$out/include/quintarel/"
if [ -f "$build/windows/Quintarel.mexw64" ]; then cp "$build/windows/Quintarel.mexw64" "$out/"; fi
if [ -d "$build/tests/windows/bin" ]; then cp -r "$build/tests/windows/bin/." "$out/tests/"; fi
echo "build-windows: artifacts in $out"
