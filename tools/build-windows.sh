#!/usr/bin/env bash
# Cross-builds the Windows program for both architectures with mingw-w64:
# build-win64/Kelvaro.exe (x86_64) and build-win32/Kelvaro.exe (i686), both
# statically linked, and checks each as built (tests/windows/
# check_executable.py: headers, imports, manifest, version resource and, for
# 32-bit, no SSE); fails when a check does. Installs the compilers and the
# checks' PE reader first when they are missing.
#
# Usage: tools/build-windows.sh [PREFIX]
# With a prefix, builds in PREFIX-win64/ and PREFIX-win32/ instead.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly prefix=${1:-build}

tools/install.sh cmake make g++-mingw-w64-x86-64 g++-mingw-w64-i686 python3-pefile

for target in x86_64:$prefix-win64 i686:$prefix-win32; do
  architecture=${target%%:*}
  folder=${target#*:}
  cmake -S . -B "$folder" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$architecture.cmake" >/dev/null
  cmake --build "$folder" -j"$(nproc)"
  ctest --test-dir "$folder" --output-on-failure >"$folder/checks.log" 2>&1 || {
    cat "$folder/checks.log" >&2
    echo "$folder/Kelvaro.exe fails its checks." >&2
    exit 1
  }
done
