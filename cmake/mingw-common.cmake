# The part of the mingw-w64 toolchain files both architectures share; the
# including file sets MINGW_TRIPLET and MINGW_PACKAGE. A missing compiler stops
# the configure step and names its package, rather than letting CMake fall
# back to the host compiler.
set(CMAKE_SYSTEM_NAME Windows)

find_program(MINGW_CXX_COMPILER NAMES ${MINGW_TRIPLET}-g++ NO_CACHE)
if(NOT MINGW_CXX_COMPILER)
  message(FATAL_ERROR
    "${MINGW_TRIPLET}-g++ not found: install the ${MINGW_PACKAGE} package.")
endif()
set(CMAKE_CXX_COMPILER ${MINGW_CXX_COMPILER})

# Libraries and headers come from the target's own tree only.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The resource compiler of the same toolchain, for the manifest and version.
find_program(MINGW_RC_COMPILER NAMES ${MINGW_TRIPLET}-windres NO_CACHE)
if(NOT MINGW_RC_COMPILER)
  message(FATAL_ERROR
    "${MINGW_TRIPLET}-windres not found: install the binutils-mingw-w64 package.")
endif()
set(CMAKE_RC_COMPILER ${MINGW_RC_COMPILER})
