#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test suite; exits
# non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install.sh cmake g++ make libgtest-dev libgmock-dev strace util-linux \
  clang libclang-rt-14-dev python3 time

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The unit and end-to-end tests again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer; the fault walk under strace needs only one build.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer" \
  >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" -E fault_injection

# A minute of fuzzing the rewrite from the seed corpus in fuzz/corpus/.
bash fuzz/run.sh 60

# The Windows programs: both architectures cross-built with mingw-w64, and
# the 64-bit one run through its cases under Wine.
bash tests/windows/run.sh

# The release: made twice from clones of the commit and compared byte for
# byte, unpacked and checked, and signed with a throwaway certificate.
bash tests/release_test.sh

# The 32-bit program the release ships, through the same Wine cases under
# 32-bit Wine, in a guest system under emulation.
bash tools/test-32bit.sh
