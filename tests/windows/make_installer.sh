#!/usr/bin/env bash
# Makes an add-on installer (tests/windows/installer.nsi) that ships the
# given Windows program, with Debian's NSIS: a 32-bit installer for a 32-bit
# program, a 64-bit one for a 64-bit program, as an add-on for either
# Windows would ship. Prints nothing but NSIS's warnings and errors.
#
# Usage: tests/windows/make_installer.sh PROGRAM INSTALLER
set -euo pipefail
[ $# -eq 2 ] || {
  echo "usage: $0 PROGRAM INSTALLER" >&2
  exit 2
}
program=$(realpath "$1")
installer=$(realpath -m "$2")
cd "$(dirname "$0")/../.."
source tools/lib.sh
tools/install.sh nsis

target=()
[ "$(pe_machine "$program")" != 8664 ] || target=(-DAMD64)
makensis -V2 -NOCD ${target[@]+"${target[@]}"} -DPROGRAM="$program" \
  -DOUTFILE="$installer" tests/windows/installer.nsi
