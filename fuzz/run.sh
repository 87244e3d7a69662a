#!/usr/bin/env bash
# Builds the fuzz targets in build-fuzz/ and fuzzes each for SECONDS (60
# unless given): rewrite_fuzzer, the rewrite against a model of its rules,
# from the seed corpus in fuzz/corpus/, and differential_fuzzer, the pass
# against the reference with failures injected, from fuzz/differential-corpus/.
# Exits non-zero when an input crashes a target or shows a difference; that
# input then joins the target's seed corpus (as crash-HASH: rename it to say
# what it shows, and commit it with the fix), so every later run replays it.
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install.sh cmake make clang libclang-rt-dev

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARO_FUZZING=ON -DBUILD_TESTING=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
  >/dev/null
# As many compilers as the processors it may use (KELVARO_JOBS, which
# tools/test.sh's stages set), else all.
cmake --build build-fuzz -j"${KELVARO_JOBS:-$(nproc)}" --target rewrite_fuzzer differential_fuzzer
# New inputs go to build-fuzz/TARGET-corpus, so the seeds in the tree stay
# as they are; every seed runs first, which replays each input added there.
# The targets fuzz at once, each on a processor of its own; each one's
# progress goes to build-fuzz/TARGET.log, and its end is shown.
readonly targets=(rewrite_fuzzer:fuzz/corpus differential_fuzzer:fuzz/differential-corpus)
fuzzers=()
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  seeds=${entry#*:}
  mkdir -p "build-fuzz/$target-corpus"
  rm -rf "build-fuzz/$target-artifacts"
  mkdir -p "build-fuzz/$target-artifacts"
  "build-fuzz/fuzz/$target" -max_total_time="${1:-60}" -max_len=4096 -dict=fuzz/rules.dict \
    -artifact_prefix="build-fuzz/$target-artifacts/" -print_final_stats=1 \
    "build-fuzz/$target-corpus" "$seeds" >"build-fuzz/$target.log" 2>&1 &
  fuzzers+=($!)
done
status=0
for index in "${!targets[@]}"; do
  target=${targets[index]%%:*}
  seeds=${targets[index]#*:}
  target_status=0
  wait "${fuzzers[index]}" || target_status=$?
  echo "$target:"
  if [ "$target_status" -eq 0 ]; then
    grep -aE '^(Done|stat::(number_of_executed_units|new_units_added))' \
      "build-fuzz/$target.log"
  else
    tail -n 40 "build-fuzz/$target.log"
    for artifact in "build-fuzz/$target-artifacts"/*; do
      [ -e "$artifact" ] || continue
      cp "$artifact" "$seeds/"
      echo "Added the failing input to $seeds/$(basename "$artifact")"
    done
    echo "FAIL: $target stopped with exit code $target_status"
    status=$target_status
  fi
done
exit "$status"
