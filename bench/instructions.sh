#!/usr/bin/env bash
# Counts the instructions the utility takes per input byte: callgrind's count
# of a run on the first 4 MiB of an input, less that of a run on a one-line
# file (start-up, the dynamic loader and the dialog), divided by the 4 MiB.
# The count is the same on a busy machine as on a quiet one, so it judges a
# change to the pass where times cannot. Where the machine has the hardware
# counter, `perf stat -e instructions` counts the same two runs as well.
# Prints a table, in Markdown, for each input given.
# Usage: bash bench/instructions.sh KELVARO INPUT...
set -euo pipefail

readonly bytes=$((4 << 20))
program=$(realpath "$1")
shift

scratch=$(mktemp -d /tmp/kelvaro-instructions-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The utility finds its configuration folder by cutting the last 14
# characters ("LocalSet/Temp/") from TMPDIR and appending the folder below.
export TMPDIR=$scratch/profile/LocalSet/Temp/
folder="$scratch/profile/Application Data/Microsoft/FS9"
mkdir -p "$TMPDIR" "$folder"
printf 'x=1\r\n' >"$scratch/one-line.cfg"

perf_works=false
if perf stat -e instructions true 2>&1 | grep -q '^ *[0-9][0-9,]* *instructions'; then
  perf_works=true
fi

# The instructions of one run on the file, by callgrind or by perf.
count() {
  local tool=$1 input=$2
  cp "$input" "$folder/Fs9.cfg"
  rm -f "$folder/Fs9TMP.cfg"
  if [ "$tool" = callgrind ]; then
    valgrind --tool=callgrind --callgrind-out-file="$scratch/out" "$program" \
      >/dev/null 2>"$scratch/log" </dev/null
    awk '/^summary:/ { print $2 }' "$scratch/out"
  else
    perf stat -x, -e instructions -o "$scratch/out" "$program" \
      >/dev/null 2>&1 </dev/null
    awk -F, '$3 ~ /^instructions/ { print $1 }' "$scratch/out"
  fi
}

echo "| input, first 4 MiB | counted by | instructions | one-line run | per input byte |"
echo "|---|---|---:|---:|---:|"
for input in "$@"; do
  head -c "$bytes" "$input" >"$scratch/input.cfg"
  tools=(callgrind)
  if $perf_works; then tools+=(perf); fi
  for tool in "${tools[@]}"; do
    total=$(count "$tool" "$scratch/input.cfg")
    floor=$(count "$tool" "$scratch/one-line.cfg")
    awk -v name="$(basename "$input")" -v tool="$tool" -v total="$total" \
      -v floor="$floor" -v bytes="$bytes" 'BEGIN {
        printf "| %s | %s | %d | %d | %.2f |\n", name, tool, total, floor,
          (total - floor) / bytes
      }'
  done
done
if ! $perf_works; then
  echo
  echo "(\`perf stat -e instructions\` is not supported on this machine.)"
fi
