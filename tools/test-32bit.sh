#!/usr/bin/env bash
# The 32-bit Kelvaro.exe, the program users of Windows 2000, XP and Server
# 2003 run, under 32-bit Wine. 32-bit Wine lives only in the pinned Debian 12
# guest root (tools/pinned-root.sh), with 64-bit Wine, never on this
# machine. Where this machine's kernel runs 32-bit code, as stock Debian
# kernels do, the job runs in that root entered in a namespace of its own
# (tools/roots/root.sh, enter_root), its writes in a scratch folder on disk.
# Where the kernel runs none (built without IA32 emulation, or booted with
# ia32_emulation=0), the root is the file system of a guest Linux in qemu
# (software emulation, tools/guest/boot.sh), which boots the root's own
# kernel with a disk image of its own taking its writes. A static 32-bit
# program run directly on this machine tells which; the first line says
# which way the stage runs. Both ways hold the guest root's shared lock, so
# that a prepare cannot replace the root under them.
#
# Takes the release in build-test-release/ when it is of the checkout's
# commit and the checkout holds no change; otherwise builds one there
# (tools/release.sh --into), never touching dist/ or build-release-*. With
# --prepared, takes the guest root, the Windows build and the release
# there as they are, making and checking none of them: tools/test.sh's
# stages made them, and others use them meanwhile. Tests the Kelvaro.exe
# its ZIP ships, checked against the ZIP's SHA256SUMS, with the Windows test
# program of the checkout's 32-bit build: every case in a 32-bit prefix, as
# on 32-bit Windows; a few in a 64-bit (WoW64) prefix, as on 64-bit
# Windows; the Russian cases in a Russian 32-bit prefix; and the
# installer's cases, with an add-on installer made here around that
# Kelvaro.exe, in a 32-bit prefix reporting Windows 2000. The 32-bit
# prefixes report Windows XP otherwise, the WoW64 prefix XP x64. Exits with
# the suite's result; a job that cannot start, hangs or loses its result
# fails the run, and so does an architecture or i386 package that the run
# added to this machine.
#
# Usage: tools/test-32bit.sh [--in-emulator] [--prepared] [--] [PATTERN]
# With a pattern (CTest's -R: a regular expression on the tests' names, such
# as '[/.]success_click$'), runs only the cases whose names match it, and
# the fixtures they need. --in-emulator runs the job in the qemu
# guest whatever the kernel runs: to check that way, or on a kernel that the
# probe misjudges.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

# Emulation makes Wine several times slower than this machine: every time
# limit of the suite is multiplied by this there.
readonly emulator_time_scale=5
# The longest the job may run, either way, in seconds.
readonly guest_time_limit=2400
# The room the job's writes may take on disk on this machine's kernel, in
# GiB: the guest's own write layer is a sparse image of 16.
readonly writes_gib=8
# The release under test, and the Windows build whose test program tests
# the 32-bit program it ships.
readonly releases=build-test-release build=build-win32

# The job, in the guest root, either way: the Windows test program's suite
# (tests/windows/suite) for the checkout's 32-bit build, the program the
# release ships and the installer made around it, run by CTest, its cases
# matching PATTERN (a CTest -R pattern), one more at once than the
# processors it may use (KELVARO_JOBS, else all), since a case spends much
# of its time waiting for Wine. Each case runs in a Wine session of its
# own; its fixtures make the 32-bit and the WoW64 prefixes first. Fails
# when any case fails.
if [ "${1:-}" = --in-guest ]; then
  program=$2 installer=$3 pattern=$4
  suite=$(mktemp -d /tmp/kelvaro-suite.XXXXXX)
  on_exit "rm -rf '$suite'"
  cmake -S tests/windows/suite -B "$suite" -DKELVARO_BUILD="$PWD/$build" \
    -DKELVARO_PROGRAM="$PWD/$program" -DKELVARO_INSTALLER="$PWD/$installer" >/dev/null
  ctest --test-dir "$suite" --output-on-failure --no-tests=error \
    -j "$((${KELVARO_JOBS:-$(nproc)} + 1))" -R "$pattern"
  exit
fi

usage() {
  sed -n '/^# Usage:/,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}
way='' prepared=''
while [ $# -gt 0 ]; do
  case $1 in
    --in-emulator) way=emulator && shift ;;
    --prepared) prepared=1 && shift ;;
    --) shift && break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || usage
readonly pattern=${1:-.}
started=$SECONDS
foreign_before=$(foreign_state)
readonly foreign_before
# as and ld make the probe; the release ZIP is unpacked here.
tools/install.sh binutils unzip

# Whether this kernel runs 32-bit x86 code, found out by running a static
# i386 program that only exits with code 42, directly on this machine: no
# namespace that cannot be made is mistaken for a kernel without it, and a
# kernel that has the support built in but switched off (ia32_emulation=0)
# shows as it is. Prints why not when it does not. The probe is made in a
# folder of its own in the checkout, which lies on a file system that runs
# programs, where no other stage looks.
kernel_runs_32bit_code() {
  local folder probe status=0 said
  folder=$(mktemp -d build-probe-i386.XXXXXX)
  probe=$folder/probe
  # The system call exit (1) with code 42, through the 32-bit entry.
  # shellcheck disable=SC2016 # assembler, not shell
  if ! printf '.globl _start\n_start:\n  movl $1, %%eax\n  movl $42, %%ebx\n  int $0x80\n' |
    as --32 -o "$probe.o" - || ! ld -m elf_i386 -o "$probe" "$probe.o"; then
    rm -rf "$folder"
    echo "the probe could not be made (as --32, ld -m elf_i386)"
    return 1
  fi
  said=$("$probe" 2>&1) || status=$?
  rm -rf "$folder"
  [ "$status" -ne 42 ] || return 0
  echo "the 32-bit probe gave exit code $status, not 42${said:+: ${said##*: }}"
  return 1
}
if [ -z "$way" ]; then
  if why_not=$(kernel_runs_32bit_code); then
    way=kernel
    echo "The 32-bit stage runs on this machine's kernel, which runs 32-bit code:" \
      "the guest root in a namespace of its own"
  else
    way=emulator
    echo "The 32-bit stage runs in the emulator (qemu): this kernel runs no" \
      "32-bit code ($why_not)"
  fi
else
  echo "The 32-bit stage runs in the emulator (qemu), as --in-emulator asks"
fi
# The emulator and what boot.sh makes the guest's start from; attr tells
# whether a write layer keeps Wine's extended attributes.
if [ "$way" = emulator ]; then
  tools/install.sh qemu-system-x86 busybox-static e2fsprogs cpio
else
  tools/install.sh attr
fi
echo "Installs took $((SECONDS - started)) s"
if [ -z "$prepared" ]; then
  step=$SECONDS
  tools/pinned-root.sh prepare guest
  echo "The guest root took $((SECONDS - step)) s"
  # The test program, built (or kept, when current) in build-win32.
  step=$SECONDS
  tools/build-windows.sh >/dev/null
  echo "The Windows builds took $((SECONDS - step)) s"
fi

# The program under test is the one the release ships, byte for byte: the
# release in build-test-release/ when it is of this commit and the checkout
# holds no change, or when it was prepared; else one made now. The folder
# keeps the releases of the versions that runs before a version's change
# made there, each under its version's name: the one tested is the version
# the checkout declares.
step=$SECONDS
zip=
buildinfo=$releases/Kelvaro-$(declared_version)-windows.buildinfo.txt
if [ -n "$prepared" ] || { [ -z "$(git status --porcelain)" ] &&
  grep -qsx "Commit: $(git rev-parse HEAD)" "$buildinfo"; }; then
  zip=$releases/$(sed -n 's/^Kelvaro .* for Windows: //p' "$buildinfo" 2>/dev/null || true)
fi
if [ -n "$prepared" ]; then
  [ -f "$zip" ] || {
    echo "No release in $releases/ to test: make one first (tools/release.sh --into $releases)." >&2
    exit 1
  }
  echo "Testing the release made before: $zip"
elif [ -n "$zip" ] && [ -f "$zip" ]; then
  echo "Testing the release made of this commit before: $zip"
else
  release_output=$(tools/release.sh --into "$releases") || {
    printf '%s\n' "$release_output"
    exit 1
  }
  printf '%s\n' "$release_output"
  zip=$(sed -n 's/^Release: //p' <<<"$release_output")
fi
release=$releases/shipped
rm -rf "$release"
unzip -q "$zip" Kelvaro.exe SHA256SUMS -d "$release"
(cd "$release" && grep ' Kelvaro.exe$' SHA256SUMS | sha256sum --quiet -c) || {
  echo "The Kelvaro.exe unpacked from $zip is not the one its SHA256SUMS names." >&2
  exit 1
}
echo "The release took $((SECONDS - step)) s; testing its Kelvaro.exe," \
  "$(sha256sum <"$release/Kelvaro.exe" | cut -d' ' -f1)"
tests/windows/make_installer.sh "$release/Kelvaro.exe" "$release/KelvaroSetup.exe"

guest_root=$(tools/pinned-root.sh path guest)
job=(bash tools/test-32bit.sh --in-guest "$release/Kelvaro.exe" "$release/KelvaroSetup.exe"
  "$pattern")
step=$SECONDS
status=0
if [ "$way" = emulator ]; then
  # The guest's files are root's, and qemu reads them as root: as another
  # user, the boot runs with sudo, which passes TMPDIR on.
  as_root -- tools/pinned-root.sh hold guest -- tools/guest/boot.sh --root "$guest_root" \
    --timeout "$guest_time_limit" --workdir "$PWD" -- \
    env KELVARO_TIME_SCALE="$emulator_time_scale" "${job[@]}" ||
    status=$?
  echo "The guest took $((SECONDS - step)) s; tools/test-32bit.sh $((SECONDS - started)) s"
else
  # What the guest gives the job, on this kernel: the guest root as root,
  # with its writes, /tmp among them, in a folder on disk, where Wine's
  # user.* extended attributes (DOS attributes) are kept; the checkout
  # read-only below them; no network, so
  # that no X display is shared with this machine's; and the same time
  # limit. Its processes and mounts end with it, or with this script.
  writes=$(mktemp -d "$(scratch_parent "$writes_gib" 0)/kelvaro-guest-writes.XXXXXX")
  job_process=
  # shellcheck disable=SC2317 # run by the traps
  end_job() {
    if [ -n "$job_process" ]; then
      kill -TERM "$job_process" 2>/dev/null || true
      wait "$job_process" 2>/dev/null || true
    fi
    as_root -- rm -rf --one-file-system "$writes"
  }
  on_exit end_job
  attribute_probe=$writes/attributes
  touch "$attribute_probe"
  if ! setfattr -n user.kelvaro -v 1 "$attribute_probe" 2>/dev/null; then
    echo "$writes cannot keep user.* extended attributes, where Wine keeps DOS" \
      "attributes: set TMPDIR to a folder on a disk that can." >&2
    exit 1
  fi
  rm -f "$attribute_probe"
  # In the background, so that a signal reaches the traps at once; the job
  # writes to a pipe, not to a terminal, as in the guest.
  exec {output}> >(cat)
  TERM=dumb tools/pinned-root.sh run guest --user 0:0 --writes-in "$writes" \
    --overlay "$PWD" --no-network \
    --chdir "$PWD" -- timeout --kill-after=30 "$guest_time_limit" \
    env KELVARO_TIME_SCALE=1 KELVARO_JOBS="${KELVARO_JOBS:-$(nproc)}" "${job[@]}" \
    </dev/null >&"$output" 2>&1 &
  job_process=$!
  exec {output}>&-
  wait "$job_process" || status=$?
  job_process=
  [ "$status" -ne 124 ] ||
    echo "The 32-bit job ran longer than $guest_time_limit s and was ended." >&2
  echo "The 32-bit job took $((SECONDS - step)) s; tools/test-32bit.sh $((SECONDS - started)) s"
fi

# The 32-bit Wine stayed in the guest root: the run added no architecture
# and no i386 package to the machine.
added=$(comm -13 <(printf '%s\n' "$foreign_before") <(foreign_state))
if [ -n "$added" ]; then
  echo "This run added to the machine what belongs in the guest root only:" >&2
  sed 's/^/  /' <<<"$added" >&2
  exit 1
fi
exit "$status"
