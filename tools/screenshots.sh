#!/usr/bin/env bash
# Takes the documents' pictures of the closing dialog through the Windows
# test program, which writes the screen around each dialog it checks
# (--pictures), in Wine sessions with a virtual desktop, whose desktop and
# title bars Wine draws as Windows does: the rewrite, the missing file and a
# file without [GRAPHICS] at 96 DPI, docs/dialog-success.png,
# docs/dialog-missing.png and docs/dialog-no-graphics.png, and the rewrite
# at 144 DPI, docs/dialog-success-144dpi.png.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

tools/install.sh imagemagick
tools/build-windows.sh
# The Wine prefix the sessions take, as the tests' fixture makes it.
ctest --test-dir build-win64 --output-on-failure -R '^windows\.prefix$'

pictures=$(mktemp -d)
# shellcheck disable=SC2317 # run by the EXIT trap
remove_pictures() { rm -rf "$pictures"; }
on_exit remove_pictures

# Runs the cases named, given as CASE FILE pairs after the desktop size and
# resolution, in one session, and converts their pictures to the PNG files
# named, without the dates that would make each run's bytes differ.
photograph() {
  local desktop=$1 dpi=$2
  shift 2
  local -a pairs=("$@") filter=()
  local i
  for ((i = 0; i < ${#pairs[@]}; i += 2)); do
    filter+=("Outcomes/WindowsCase.Runs/${pairs[i]}")
  done
  KELVARO_WINE_DESKTOP=$desktop KELVARO_WINE_DPI=$dpi \
    tests/windows/wine_test_session.sh --build build-win64 \
    build-win64/tests/windows/kelvaro_windows_tests.exe \
    --exe build-win64/Kelvaro.exe --pictures "$pictures/$dpi" \
    "--gtest_filter=$(IFS=:; echo "${filter[*]}")"
  for ((i = 0; i < ${#pairs[@]}; i += 2)); do
    convert "$pictures/$dpi/${pairs[i]}.bmp" -strip "${pairs[i + 1]}"
    echo "Wrote ${pairs[i + 1]}"
  done
}

# Each case's picture, as CASE FILE pairs; a virtual desktop of 1024x768 at
# 96 DPI holds the same room as one of 1.5 times the pixels at 144.
photograph 1024x768 96 success_enter docs/dialog-success.png \
  missing_enter docs/dialog-missing.png \
  no_graphics_enter docs/dialog-no-graphics.png
photograph 1536x1152 144 success_enter docs/dialog-success-144dpi.png
