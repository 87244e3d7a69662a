#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test suite; exits
# non-zero when any test fails. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

started=$SECONDS
stage_name=
stage_started=$SECONDS
# Ends the stage under way, printing its time, and starts the one named, if
# any.
stage() {
  [ -z "$stage_name" ] || echo "== test.sh: $stage_name took $((SECONDS - stage_started)) s"
  stage_name=${1:-}
  stage_started=$SECONDS
}
guest_root_making='' guest_root_log=''
# A stage that fails, or is interrupted, has its time printed as the others
# do, so that a slow failure shows where it was.
# shellcheck disable=SC2317 # run by the EXIT trap
finish() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "$stage_name" ]; then
    stage_name="$stage_name (failed, exit code $status)"
    stage
  fi
  if [ -n "$guest_root_making" ]; then
    kill -TERM "$guest_root_making" 2>/dev/null || true
    wait "$guest_root_making" 2>/dev/null || true
  fi
  [ -z "$guest_root_log" ] || rm -f "$guest_root_log"
}
on_exit finish

stage "installing"
# mount for the disk-full case, mawk for the fault walk's awk,
# libbenchmark-dev for the benchmark programs the native build builds too.
tools/install.sh cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
  strace util-linux mount mawk clang libclang-rt-dev python3 time

# The guest root of the last stage is made, or checked against Debian's
# packages, in the background meanwhile: mostly downloads and unpacking,
# which the stages before it need none of.
guest_root_log=$(mktemp)
tools/pinned-root.sh prepare guest >"$guest_root_log" 2>&1 &
guest_root_making=$!

# Each test stage runs its suites by their CTest labels (tests/CMakeLists.txt).
stage "the native tests"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DKELVARO_FUZZ_SECONDS=60 >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" --no-tests=error \
  -L '^(native|fault_injection)$'

stage "the sanitizer tests"
# The unit and end-to-end tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
  -DKELVARO_SANITIZERS=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --no-tests=error \
  -L '^sanitizers$'

stage "fuzzing"
# A minute of fuzzing each fuzz target from its seed corpus (fuzz/run.sh, for
# the KELVARO_FUZZ_SECONDS the native build was configured with).
ctest --test-dir build --output-on-failure --no-tests=error -L '^fuzzing$'

stage "the Windows build and the 64-bit program under Wine"
# The Windows programs: both architectures cross-built with mingw-w64 in the
# pinned toolchain root and checked, and the 64-bit one's Windows test
# program run by CTest under this machine's Wine, each case in a Wine
# session of its own, as many at once as there are processors.
tools/build-windows.sh
ctest --test-dir build-win64 --output-on-failure -j"$(nproc)"

stage "the release test"
# The release: made twice from clones of the commit and compared byte for
# byte, unpacked and checked, and signed with a throwaway certificate.
ctest --test-dir build --output-on-failure --no-tests=error -L '^release$'

stage "the 32-bit program under 32-bit Wine"
# The 32-bit program the release ships, through the same Wine cases under
# the guest root's 32-bit Wine: on this machine's kernel where it runs
# 32-bit code, else in an emulated guest.
status=0
wait "$guest_root_making" || status=$?
guest_root_making=
cat "$guest_root_log"
[ "$status" -eq 0 ] || {
  echo "== test.sh: making the guest root failed (exit code $status)"
  exit 1
}
bash tools/test-32bit.sh
stage
echo "== test.sh: every test passed in $((SECONDS - started)) s"
