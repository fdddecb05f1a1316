# Cross-compiling for Windows x64 with Debian's mingw-w64 (POSIX thread model, which brings
# OpenMP through its libgomp):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUINTAREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUINTAREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUINTAREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_Fortran_COMPILER ${QUINTAREL_MINGW_TRIPLE}-gfortran-posix)
set(CMAKE_RC_COMPILER ${QUINTAREL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUINTAREL_MINGW_TRIPLE}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${QUINTAREL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "Ranlib")

set(CMAKE_FIND_ROOT_PATH /usr/${QUINTAREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The same numerics as the Linux build: no fused multiply-adds, no fast-math (the top
# CMakeLists.txt adds these for C and C++; LAPACK's Fortran gets them here too).
set(CMAKE_Fortran_FLAGS_INIT "-ffp-contract=off -fno-fast-math")

# Static C, C++, OpenMP and thread runtimes: the programs and DLLs need nothing beside them
# but Windows' own system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
