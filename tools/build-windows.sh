#!/usr/bin/env bash
# Cross-builds the Windows program for both architectures with mingw-w64:
# build-win64/Kelvaro.exe (x86_64) and build-win32/Kelvaro.exe (i686), both
# statically linked, with the Windows test program kelvaro_windows_tests.exe
# beside each, and checks each program as built (the tests labelled static:
# tests/windows/check_executable.py, headers, imports, manifest, version
# resource and, for 32-bit, no SSE; of the test program, its header and
# imports); fails when a check does. Beside each
# program it makes the add-on installer that ships it, KelvaroSetup.exe,
# which the installer's tests run (tests/windows/make_installer.sh, with
# this machine's NSIS). Installs on this machine what
# `ctest --test-dir build-win64` then needs to run the 64-bit tests under
# Wine: CTest, Wine (without wine32:i386, which wine64 recommends and which
# a kernel without 32-bit code cannot run), Xvfb, useradd for the user Wine
# runs as under root, and the PE reader of the static checks.
#
# Whatever the host runs, the build runs in the pinned Debian 12 toolchain
# root (tools/pinned-root.sh), so that every host makes the same bytes with
# the toolchain whose imports the project has reviewed; the checkout is seen
# there at its own path.
#
# Usage: tools/build-windows.sh [--programs-only] [PREFIX]
# With a prefix, builds in PREFIX-win64/ and PREFIX-win32/ instead. With
# --programs-only, builds and checks Kelvaro.exe alone, installing nothing
# and making no test program or installer: what a release ships.
set -euo pipefail
cd "$(dirname "$0")/.."
programs_only=
if [ "${1:-}" = --programs-only ]; then
  programs_only=1
  shift
fi
readonly programs_only prefix=${1:-build}

tools/pinned-root.sh prepare toolchain
[ -n "$programs_only" ] ||
  tools/install.sh cmake wine wine64 fonts-wine xvfb passwd python3-pefile wine32:i386-
targets=() checks=()
[ -z "$programs_only" ] || targets=(--target kelvaro) checks=(-R '^executable_checks$')

# Runs a command in the toolchain root, in the checkout.
in_toolchain() {
  tools/pinned-root.sh run toolchain --bind "$PWD" --chdir "$PWD" -- "$@"
}

for target in x86_64:$prefix-win64 i686:$prefix-win32; do
  architecture=${target%%:*}
  folder=${target#*:}
  in_toolchain cmake -S . -B "$folder" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-$architecture.cmake" >/dev/null
  # As many compilers as the processors it may use (KELVARO_JOBS, which
  # tools/test.sh's stages set), else all.
  in_toolchain cmake --build "$folder" -j"${KELVARO_JOBS:-$(nproc)}" \
    ${targets[@]+"${targets[@]}"}
  in_toolchain ctest --test-dir "$folder" -L static ${checks[@]+"${checks[@]}"} \
    --output-on-failure >"$folder/checks.log" 2>&1 || {
    cat "$folder/checks.log" >&2
    echo "$folder/Kelvaro.exe fails its checks." >&2
    exit 1
  }
  [ -n "$programs_only" ] ||
    tests/windows/make_installer.sh "$folder/Kelvaro.exe" "$folder/KelvaroSetup.exe"
done
