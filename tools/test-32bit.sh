#!/usr/bin/env bash
# The 32-bit Kelvaro.exe, the program users of Windows 2000, XP and Server
# 2003 run, under 32-bit Wine. This machine's kernel runs no 32-bit code, so
# a guest Linux in qemu (software emulation) runs it, on the pinned Debian 12
# guest root (tools/pinned-root.sh): Debian 12's kernel, which runs 32-bit
# code, with 64-bit and 32-bit Wine installed there, never on this machine,
# and a disk image of its own taking its writes. The guest is the same
# whatever release the host runs.
#
# Builds the release (tools/release.sh) in a folder of its own,
# build-test-release/, never touching dist/ or build-release-*, and tests
# the Kelvaro.exe its ZIP ships, checked against the ZIP's SHA256SUMS, with
# the Wine suite (tests/windows/run.sh): every case in a 32-bit prefix, as
# on 32-bit Windows, and a few in a 64-bit (WoW64) prefix, as on 64-bit
# Windows. The guest boots once for all of them. Exits with the suite's
# result; a guest that does not boot, hangs or loses the result fails the
# run, and so does an architecture or i386 package that the run added to
# this machine.
#
# Usage: tools/test-32bit.sh [PATTERN]
# With a pattern (an extended regular expression), runs only the cases whose
# names match it, in both prefixes.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

# The cases of the suite that also run in a 64-bit prefix: a rewrite whose
# replace waits out a held file, and a failure.
readonly wow64_cases=(success-briefly-held read-only-config)
# Emulation makes Wine several times slower than this machine: every time
# limit of the suite is multiplied by this.
readonly guest_time_scale=5
# The longest the guest may run, boot to power-off, in seconds.
readonly guest_time_limit=2400
# The release under test and its Windows builds; the helpers the suite runs
# are those of its 32-bit build.
readonly releases=build-test-release build=build-test-release/build-win32

# In the guest: the run in each prefix, one after the other (the guest is
# busy with one); fails when either fails.
if [ "${1:-}" = --in-guest ]; then
  program=$2 pattern=$3
  export KELVARO_TIME_SCALE=$guest_time_scale
  status=0
  tests/windows/run.sh --build "$build" --exe "$program" \
    "$pattern" || status=1
  chosen=()
  for name in "${wow64_cases[@]}"; do
    [[ $name =~ $pattern ]] && chosen+=("$name")
  done
  if [ ${#chosen[@]} -gt 0 ]; then
    echo "=== The same program in a 64-bit (WoW64) prefix"
    tests/windows/run.sh --build "$build" --exe "$program" --wow64 \
      "^($(IFS='|' && echo "${chosen[*]}"))\$" || status=1
  fi
  exit "$status"
fi

readonly pattern=${1:-.}
started=$SECONDS
foreign_before=$(foreign_state)
readonly foreign_before
# The emulator and what boot.sh makes the guest's start from; the release
# ZIP is unpacked here.
tools/install.sh qemu-system-x86 busybox-static e2fsprogs cpio unzip
echo "Installs took $((SECONDS - started)) s"
step=$SECONDS
tools/pinned-root.sh prepare guest
echo "The guest root took $((SECONDS - step)) s"

# The program under test is the one the release ships, byte for byte.
step=$SECONDS
release_output=$(tools/release.sh --into "$releases") || {
  printf '%s\n' "$release_output"
  exit 1
}
printf '%s\n' "$release_output"
zip=$(sed -n 's/^Release: //p' <<<"$release_output")
release=$releases/shipped
rm -rf "$release"
unzip -q "$zip" Kelvaro.exe SHA256SUMS -d "$release"
(cd "$release" && grep ' Kelvaro.exe$' SHA256SUMS | sha256sum --quiet -c) || {
  echo "The Kelvaro.exe unpacked from $zip is not the one its SHA256SUMS names." >&2
  exit 1
}
echo "The release took $((SECONDS - step)) s; testing its Kelvaro.exe," \
  "$(sha256sum <"$release/Kelvaro.exe" | cut -d' ' -f1)"

# The guest's files are root's, and qemu reads them as root: as another user,
# the boot runs with sudo, which passes TMPDIR on.
step=$SECONDS
status=0
as_root -- tools/guest/boot.sh --root "$(tools/pinned-root.sh path guest)" \
  --timeout "$guest_time_limit" --workdir "$PWD" -- \
  bash tools/test-32bit.sh --in-guest "$release/Kelvaro.exe" "$pattern" ||
  status=$?
echo "The guest took $((SECONDS - step)) s; tools/test-32bit.sh $((SECONDS - started)) s"

# The 32-bit Wine stayed in the guest root: the run added no architecture
# and no i386 package to the machine.
added=$(comm -13 <(printf '%s\n' "$foreign_before") <(foreign_state))
if [ -n "$added" ]; then
  echo "This run added to the machine what belongs in the guest root only:" >&2
  sed 's/^/  /' <<<"$added" >&2
  exit 1
fi
exit "$status"
