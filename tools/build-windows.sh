#!/usr/bin/env bash
# Cross-builds the Windows program for both architectures with mingw-w64:
# build-win64/Kelvaro.exe (x86_64) and build-win32/Kelvaro.exe (i686), both
# statically linked. Installs the compilers first when they are missing.
#
# Usage: tools/build-windows.sh [PREFIX]
# With a prefix, builds in PREFIX-win64/ and PREFIX-win32/ instead.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly prefix=${1:-build}

tools/install.sh cmake make g++-mingw-w64-x86-64 g++-mingw-w64-i686

for target in x86_64:$prefix-win64 i686:$prefix-win32; do
  architecture=${target%%:*}
  folder=${target#*:}
  cmake -S . -B "$folder" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$architecture.cmake" >/dev/null
  cmake --build "$folder" -j"$(nproc)"
done
