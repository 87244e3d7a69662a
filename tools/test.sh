#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test suite; exits
# non-zero when any test fails. Prints how long each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

started=$SECONDS
stage_started=$SECONDS
stage_done() {
  echo "== test.sh: $1 took $((SECONDS - stage_started)) s"
  stage_started=$SECONDS
}

# mount for the disk-full case, mawk for the fault walk's awk,
# libbenchmark-dev for the benchmark programs the native build builds too.
tools/install.sh cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev \
  strace util-linux mount mawk clang libclang-rt-dev python3 time
stage_done "installing"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
stage_done "the native tests"

# The unit and end-to-end tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the fault walk under strace needs only one build.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -E fault_injection
stage_done "the sanitizer tests"

# A minute of fuzzing the rewrite from the seed corpus in fuzz/corpus/.
bash fuzz/run.sh 60
stage_done "fuzzing"

# The Windows programs: both architectures cross-built with mingw-w64 in the
# pinned toolchain root and checked, and the 64-bit one under this machine's
# Wine in three sessions at once, each with a prefix and an X display of its
# own: through its cases, through the Russian cases in a Russian prefix, and
# through the installer's cases, started by an add-on installer. Each line a
# session writes is marked with its name; the sessions make one prefix for
# all.
tools/build-windows.sh
tests/windows/make_installer.sh build-win64/Kelvaro.exe build-win64/KelvaroSetup.exe
shared_prefixes=$(mktemp -d)
on_exit "rm -rf '$shared_prefixes'"
windows_session() {
  local name=$1
  shift
  bash tests/windows/run.sh --build build-win64 --share-prefixes "$shared_prefixes" \
    "$@" 2>&1 | sed -u "s/^/[$name] /"
  return "${PIPESTATUS[0]}"
}
windows_session plain &
sessions=($!)
windows_session russian --russian &
sessions+=($!)
windows_session installer --installer build-win64/KelvaroSetup.exe &
sessions+=($!)
failed=0
for session in "${sessions[@]}"; do
  wait "$session" || failed=1
done
[ "$failed" -eq 0 ] || {
  echo "== test.sh: a session of the 64-bit program under Wine failed"
  exit 1
}
stage_done "the Windows build and the 64-bit program under Wine"

# The release: made twice from clones of the commit and compared byte for
# byte, unpacked and checked, and signed with a throwaway certificate.
bash tests/release_test.sh
stage_done "the release test"

# The 32-bit program the release ships, through the same Wine cases under
# 32-bit Wine, in a guest system under emulation.
bash tools/test-32bit.sh
stage_done "the 32-bit program in the emulated guest"
echo "== test.sh: every test passed in $((SECONDS - started)) s"
