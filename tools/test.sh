#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test suite; exits
# non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install.sh cmake g++ make libgtest-dev libgmock-dev strace util-linux

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
