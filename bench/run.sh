#!/usr/bin/env bash
# Times one run of the utility side by side with its I/O floor, GNU sed doing
# the same edits, and cat, on a realistic configuration and on large
# synthetic ones (and the utility and its floor on one of long lines); then
# counts the utility's instructions per input byte (bench/instructions.sh)
# and runs the microbenchmarks of the rewrite's hot path.
# Installs what it needs, builds in Release in build-bench/, and prints a
# summary, also written to build-bench/results/summary.md.
# Usage: bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tools/install.sh cmake g++ make libbenchmark-dev hyperfine time jq util-linux mawk valgrind

build=$root/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVARO_BENCHMARKS=ON \
  -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

inputs=$build/inputs
if [ ! -f "$inputs/made" ] || [ bench/make_inputs.sh -nt "$inputs/made" ]; then
  echo "Making the inputs" >&2
  bash bench/make_inputs.sh "$inputs"
  touch "$inputs/made"
fi
results=$build/results
rm -rf "$results"
mkdir -p "$results"

# The utility finds its configuration folder by cutting the last 14
# characters ("LocalSet/Temp/") from TMPDIR and appending the folder below.
profile=$build/profile
export TMPDIR=$profile/LocalSet/Temp/
folder="$profile/Application Data/Microsoft/FS9"
config=$folder/Fs9.cfg
work=$folder/Fs9TMP.cfg
mkdir -p "$TMPDIR" "$folder"

# A word for hyperfine's command line, which it splits as a shell would.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

declare -A commands=(
  [kelvaro]="$(quote "$build/kelvaro")"
  [floor]="$(quote "$build/bench/kelvaro_floor") $(quote "$config") $(quote "$work")"
  [sed]="sh $(quote "$root/bench/through.sh") sed $(quote "$config") $(quote "$work")"
  [cat]="sh $(quote "$root/bench/through.sh") cat $(quote "$config") $(quote "$work")"
  [empty]="$(quote "$build/bench/kelvaro_empty")"
)

prepare() { sh bench/prepare.sh "$1" "$config" "$work"; }

# Checks that the utility and sed give the same bytes and that the floor and
# cat copy the input unchanged, so that the timed commands do the same work.
check() {
  local input=$1
  LC_ALL=C sed -f bench/rewrite.sed "$input" >"$results/expected"
  prepare "$input"
  "$build/kelvaro" >/dev/null </dev/null
  cmp "$config" "$results/expected"
  for name in sed cat floor; do
    prepare "$input"
    eval "${commands[$name]}"
    if [ "$name" = sed ]; then
      cmp "$config" "$results/expected"
    else
      cmp "$config" "$input"
    fi
  done
  rm "$results/expected"
}

median() {
  sort -g | awk '{ value[NR] = $1 }
    END { print NR % 2 ? value[(NR + 1) / 2] : (value[NR / 2] + value[NR / 2 + 1]) / 2 }'
}

# Times the named commands on the input: ROUNDS rounds of one run each, the
# commands alternating within a round and the first one rotating between
# rounds, each run from a fresh copy. Then measures each one's peak resident
# memory, and appends a table of medians to the summary.
compare() {
  local label=$1 input=$2 rounds=$3
  shift 3
  local names=("$@")
  echo "Timing on $label: ${names[*]}, $rounds rounds" >&2
  check "$input"

  local prepare_command times=$results/$label.tsv
  prepare_command="sh $(quote "$root/bench/prepare.sh") $(quote "$input") \
$(quote "$config") $(quote "$work")"
  : >"$times"
  for ((round = 0; round < rounds; ++round)); do
    local order=() arguments=()
    for ((i = 0; i < ${#names[@]}; ++i)); do
      order+=("${names[(round + i) % ${#names[@]}]}")
    done
    for name in "${order[@]}"; do arguments+=(--command-name "$name"); done
    for name in "${order[@]}"; do arguments+=("${commands[$name]}"); done
    if ! hyperfine -N --style none --runs 1 --prepare "$prepare_command" \
      --export-json "$results/$label-$round.json" "${arguments[@]}" \
      </dev/null >"$results/hyperfine.log" 2>&1; then
      cat "$results/hyperfine.log" >&2
      exit 1
    fi
    jq -r '.results[] | [.command, .times[0], .user, .system] | @tsv' \
      "$results/$label-$round.json" >>"$times"
  done

  declare -A wall user system memory
  for name in "${names[@]}"; do
    wall[$name]=$(awk -v n="$name" '$1 == n { print $2 }' "$times" | median)
    user[$name]=$(awk -v n="$name" '$1 == n { print $3 }' "$times" | median)
    system[$name]=$(awk -v n="$name" '$1 == n { print $4 }' "$times" | median)
    prepare "$input"
    eval "/usr/bin/time -v -o $(quote "$results/time") ${commands[$name]}" \
      >/dev/null </dev/null
    memory[$name]=$(awk -F': ' '/Maximum resident set size/ { print $2 }' \
      "$results/time")
  done

  {
    echo
    echo "### $label ($(wc -c <"$input") bytes), medians of $rounds runs"
    echo
    echo "| command | wall ms | × floor | × empty C++ | user ms | sys ms | peak RSS KiB |"
    echo "|---|---:|---:|---:|---:|---:|---:|"
    for name in "${names[@]}"; do
      awk -v name="$name" -v wall="${wall[$name]}" -v user="${user[$name]}" \
        -v sys="${system[$name]}" -v memory="${memory[$name]}" \
        -v floor="${wall[floor]:-}" -v empty="${wall[empty]:-}" 'BEGIN {
          printf "| %s | %.2f | %s | %s | %.2f | %.2f | %d |\n", name,
            wall * 1000, floor ? sprintf("%.2f", wall / floor) : "",
            empty ? sprintf("%.2f", wall / empty) : "", user * 1000,
            sys * 1000, memory
        }'
    done
  } | tee -a "$results/summary.md"
}

{
  echo "## Kelvaro setup benchmark, $(date -u +%Y-%m-%d)"
  echo
  echo "Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p'),"
  echo "Linux $(uname -r), work folder on $(findmnt -n -o FSTYPE -T "$folder");"
  echo "load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg)."
} | tee "$results/summary.md"

compare realistic "$inputs/realistic.cfg" 40 kelvaro empty floor sed cat
compare synthetic-32M "$inputs/synthetic-32M.cfg" 15 kelvaro floor sed cat
compare long-lines-32M "$inputs/long-lines-32M.cfg" 15 kelvaro floor
compare synthetic-256M "$inputs/synthetic-256M.cfg" 3 kelvaro floor sed cat

# The last copy of the 256 MiB input need not outlive the run.
rm -rf "$profile"

echo "Counting instructions" >&2
{
  echo
  echo "### Instructions per input byte"
  echo
  bash bench/instructions.sh "$build/kelvaro" "$inputs/synthetic-32M.cfg" \
    "$inputs/long-lines-32M.cfg"
} | tee -a "$results/summary.md"

echo "Running the microbenchmarks" >&2
{
  echo
  echo "### Microbenchmarks"
  echo
  echo '```'
  "$build/bench/kelvaro_microbench" --benchmark_min_time=0.5 2>/dev/null
  echo '```'
} | tee -a "$results/summary.md"
echo "Load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg)." |
  tee -a "$results/summary.md"
