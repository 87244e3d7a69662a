#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test suite; exits
# non-zero when any test fails. The work is done in stages, the CTest tests
# of tools/stages/CMakeLists.txt, which say what each needs of another:
# CTest runs at once those that can, on the machine's processors, each
# stage's output in build-stages/logs/STAGE.log; a failed stage's last
# lines are shown under its name, and the stages that need it are skipped.
# Ends with a table of each stage's result and time, from CTest's JUnit
# report (build-stages/junit.xml).
#
# Usage: tools/test.sh [CTEST-OPTION...]
# The options go to the stages' CTest run: -R PATTERN runs the stages whose
# names match and those they need, such as -R '^windows64$'.
# tools/test.sh --stage NAME runs one stage's commands: what CTest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

# The processors a stage may keep busy (tools/stage.sh gives it its share).
jobs=${KELVARO_JOBS:-$(nproc)}

if [ "${1:-}" = --stage ]; then
  case ${2:-} in
    installing)
      # What the native, sanitizer and fuzzing builds and their tests
      # need: mount for the disk-full case, mawk for the fault walk's awk,
      # libbenchmark-dev for the benchmark programs the native build builds
      # too, clang and its libFuzzer runtime for fuzzing.
      exec tools/install.sh cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
        strace util-linux mount mawk clang libclang-rt-dev python3 time
      ;;
    toolchain_root | guest_root)
      # Made, or checked against Debian's packages: mostly downloads and
      # unpacking.
      exec tools/pinned-root.sh prepare "${2%_root}"
      ;;
    native_build)
      cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
        -DKELVARO_FUZZ_SECONDS=60 >/dev/null
      exec cmake --build build -j"$jobs"
      ;;
    native_suites)
      # The native tests and fault injection; a minute of fuzzing each fuzz
      # target from its seed corpus (fuzz/run.sh, for the
      # KELVARO_FUZZ_SECONDS the build was configured with); the release
      # made twice from clones of the commit and compared byte for byte,
      # unpacked and checked, and signed with a throwaway certificate.
      exec ctest --test-dir build --output-on-failure -j"$jobs" --no-tests=error \
        -L '^(native|fault_injection|fuzzing|release)$'
      ;;
    sanitizers)
      # The unit and end-to-end tests again, built with AddressSanitizer and
      # UndefinedBehaviorSanitizer.
      cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
        -DKELVARO_SANITIZERS=ON >/dev/null
      cmake --build build-asan -j"$jobs"
      exec ctest --test-dir build-asan --output-on-failure -j"$jobs" --no-tests=error \
        -L '^sanitizers$'
      ;;
    windows_build)
      # The Windows programs: both architectures cross-built with mingw-w64
      # in the pinned toolchain root and checked there, with the Windows
      # test program and the installer; the stages after it use these
      # builds as they are.
      exec tools/build-windows.sh
      ;;
    windows64)
      # The 64-bit program's Windows test program run by CTest under this
      # machine's Wine, each case in a Wine session of its own.
      exec ctest --test-dir build-win64 --output-on-failure -j"$jobs"
      ;;
    release_programs)
      # The release of the checkout, whose 32-bit program the 32-bit stage
      # tests; never dist/ or a release of the developer's.
      exec tools/release.sh --into build-test-release
      ;;
    windows32)
      # The 32-bit program of that release through the same Wine cases
      # under the guest root's 32-bit Wine: on this machine's kernel where
      # it runs 32-bit code, else in an emulated guest.
      exec tools/test-32bit.sh --prepared
      ;;
    *)
      echo "tools/test.sh: no stage named '${2:-}' (tools/stages/CMakeLists.txt)." >&2
      exit 2
      ;;
  esac
fi

# CTest runs the stages, and Python reads its report.
tools/install.sh cmake python3
# The stages run without a terminal: sudo, where it asks for a password,
# asks once now for all of them.
if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
  echo "The tests use sudo in stages that run without a terminal: sudo asks now."
  sudo -v
fi
on_exit end_stages
run_stages build-stages tests test.sh "$@"
