#!/usr/bin/env bash
# Builds the fuzz target in build-fuzz/ and fuzzes the rewrite for SECONDS
# (60 unless given), starting from the seed corpus in fuzz/corpus/. Exits
# non-zero when an input crashes the pass or its output differs from the
# model; that input then joins fuzz/corpus/ (as crash-HASH: rename it to say
# what it shows, and commit it with the fix), so every later run replays it.
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install.sh cmake make clang libclang-rt-dev

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARO_FUZZING=ON -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target rewrite_fuzzer
# New inputs go to build-fuzz/corpus, so the seeds in the tree stay as they
# are; every seed runs first, which replays each input added there.
# The fuzzer's progress goes to build-fuzz/fuzz.log; its end is shown.
mkdir -p build-fuzz/corpus
rm -rf build-fuzz/artifacts
mkdir -p build-fuzz/artifacts
status=0
build-fuzz/fuzz/rewrite_fuzzer -max_total_time="${1:-60}" -max_len=4096 \
  -dict=fuzz/rules.dict -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 \
  build-fuzz/corpus fuzz/corpus >build-fuzz/fuzz.log 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
  grep -aE '^(Done|stat::(number_of_executed_units|new_units_added))' \
    build-fuzz/fuzz.log
else
  tail -n 40 build-fuzz/fuzz.log
  for artifact in build-fuzz/artifacts/*; do
    [ -e "$artifact" ] || continue
    cp "$artifact" fuzz/corpus/
    echo "Added the failing input to fuzz/corpus/$(basename "$artifact")"
  done
  echo "FAIL: the fuzz target stopped with exit code $status"
fi
exit "$status"
