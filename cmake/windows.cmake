# Settings of the Windows x64 cross build (cmake/mingw-w64-x86_64.cmake; scripts/build-windows.sh
# drives it). Included by the top CMakeLists.txt when the target system is Windows.
#
# Octave, GoogleTest and Google Benchmark are Linux-side: the Windows tests are programs of
# tests/windows that the Linux build runs under Wine.
set(QUINTAREL_BUILD_OCTAVE OFF CACHE BOOL "No Octave module for Windows (Quintarel.mexw64 instead)" FORCE)
set(QUINTAREL_BUILD_TESTS OFF CACHE BOOL "The Windows tests run from the Linux build" FORCE)
set(QUINTAREL_BUILD_BENCH OFF CACHE BOOL "No benchmarks for Windows" FORCE)

# Static run-time libraries (the -static link of the toolchain file): libgomp.a rather than
# the import library of libgomp-1.dll, which FindOpenMP would otherwise record.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# BLAS, LAPACK and LAPACKE: static libraries built from Debian's lapack source package with
# the same cross compilers (scripts/build-windows-lapack.sh).
set(QUINTAREL_LAPACK_PREFIX "" CACHE PATH "Install prefix of the static BLAS/LAPACK/LAPACKE for Windows")
if(NOT IS_DIRECTORY "${QUINTAREL_LAPACK_PREFIX}")
  message(FATAL_ERROR "QUINTAREL_LAPACK_PREFIX must name the BLAS/LAPACK build for Windows "
                      "(scripts/build-windows.sh makes it)")
endif()
foreach(lib blas lapack lapacke)
  string(TOUPPER ${lib} upper)
  find_library(QUINTAREL_WIN_${upper} NAMES lib${lib}.a PATHS ${QUINTAREL_LAPACK_PREFIX}/lib
               NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endforeach()
find_path(LAPACKE_INCLUDE_DIR NAMES lapacke.h PATHS ${QUINTAREL_LAPACK_PREFIX}/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
# Reference LAPACK in Fortran: its run-time library comes along (statically, -static).
set(BLAS_LIBRARIES ${QUINTAREL_WIN_BLAS} gfortran quadmath)
set(LAPACK_LIBRARY ${QUINTAREL_WIN_LAPACK})
set(LAPACKE_LIBRARY ${QUINTAREL_WIN_LAPACKE})

# CLI11 and nlohmann-json are header-only: Debian's headers serve the cross build too. Only
# their own folders are put on the include path (never all of /usr/include).
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers}/include)
foreach(pair "CLI11;CLI" "nlohmann_json;nlohmann")
  list(GET pair 0 package)
  list(GET pair 1 folder)
  if(NOT IS_DIRECTORY /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} not found: install the Debian package of ${package}")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${host_headers}/include/${folder} SYMBOLIC)
  file(WRITE ${host_headers}/${package}/${package}Config.cmake
"if(NOT TARGET ${package}::${package})
  add_library(${package}::${package} INTERFACE IMPORTED)
  set_target_properties(${package}::${package} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers}/include)
endif()
")
  set(${package}_DIR ${host_headers}/${package} CACHE PATH "Header-only ${package} for the cross build" FORCE)
endforeach()

# gemmi and PEGTL (the PDB/mmCIF readers) are header-only too: their folders alone, as above.
foreach(folder gemmi tao)
  if(NOT IS_DIRECTORY /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} not found: install gemmi-dev and tao-pegtl-dev")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${host_headers}/include/${folder} SYMBOLIC)
endforeach()
set(GEMMI_INCLUDE_DIR ${host_headers}/include CACHE PATH "gemmi's headers for the cross build" FORCE)
set(PEGTL_INCLUDE_DIR ${host_headers}/include CACHE PATH "PEGTL's headers for the cross build" FORCE)
