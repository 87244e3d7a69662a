#!/usr/bin/env bash
# Fault injection on the real program: strace makes one file-system call of a
# run fail, or kills the process there, for every occurrence of every such
# call in turn, and each run must leave the configuration file whole.
# Usage: tests/fault_injection.sh PATH_TO_KELVARO
#
# A clean traced run lists the calls (strace's %file and %desc classes) and
# splits them in three phases: start-up before the configuration file is
# opened, the pass from that open up to the rename that replaces it, and
# what follows the rename. After each faulted run:
#   - the configuration file holds its old bytes, or its new bytes once the
#     rename has run, and nothing but the work file lies beside it;
#   - exit code 0 means the new bytes and the success message (a failed
#     start-up call may instead give the old bytes and the not-found message;
#     a failed write after the rename may be the message's own);
#   - exit code 1 comes with a well-formed report that names the injected
#     error once the configuration file is open (a failed sync of the folder
#     after the rename is reported too, with the new bytes in place);
#   - a killed run leaves the old bytes before the rename and the new after.
set -uo pipefail

source "$(dirname "$0")/../tools/lib.sh"
program=$(realpath "$1")
scratch=$(mktemp -d /tmp/kelvaro-faults-XXXXXX)
on_exit 'rm -rf "$scratch"'
cp "$program" "$scratch/kelvaro"
program=$scratch/kelvaro
case_dir=$scratch/case
folder=$case_dir/Application\ Data/Microsoft/FS9

# About 1.5 KiB each way, so the pass takes a dozen 128-byte reads and
# writes. `emit LINE [OUTPUT...]` adds an input line and what it becomes.
emit() {
  printf '%s\n' "$1" >>"$scratch/old"
  if [ $# -eq 1 ]; then
    printf '%s\r\n' "$1" >>"$scratch/new"
  else
    printf '%s\r\n' "${@:2}" >>"$scratch/new"
  fi
}
emit '[Main]'
emit 'TrueAirspeed=True' 'TrueAirspeed=False'
for i in $(seq 1 50); do emit "Setting$i=Value$i"; done
emit 'AutoCoord=1' 'AutoCoord=False'
emit 'UnlimitedFuel=1' 'UnlimitedFuel=False'
emit '[GRAPHICS]' '[OldModules]' 'Kelvaro.dll=1' '[GRAPHICS]'
for i in $(seq 1 30); do emit "Texture$i=1"; done

success_message='Модуль Kelvaro.dll и настройки прописаны'
missing_message='Модуль Kelvaro.dll и настройки не прописаны: файл не найден'
report_pattern='^Exception EInOutError in module kelvaro at [0-9A-F]{8}\.\r\n[^\r\n]*\.\r\n\r\n$'
# The report's message for each injected error, by its Windows number.
declare -A report_message=([EIO]='I/O error 1117.' [ENOSPC]='I/O error 112.')

# Runs the program in a fresh case folder, under strace with its arguments;
# leaves the exit code in $status.
run() {
  rm -rf "$case_dir"
  mkdir -p "$case_dir/LocalSet/Temp" "$folder"
  cp "$scratch/old" "$folder/fs9.cfg"
  # The braces keep the shell's own notice of a killed run off the screen.
  {
    TMPDIR=$case_dir/LocalSet/Temp/ strace -qq "$@" "$program" \
      >"$scratch/out" 2>"$scratch/err" </dev/null
  } 2>/dev/null
  status=$?
}

# The calls of a clean run, one "NAME ORDINAL PHASE" a line; the execve that
# starts the program is strace's own and not one of them.
run -o "$scratch/trace" -e trace=%file,%desc
cmp -s "$folder/fs9.cfg" "$scratch/new" || {
  echo "FAIL: the clean run did not write the new bytes"
  exit 1
}
awk '
  /^(\+\+\+|---|execve\()/ { next }
  { name = substr($0, 1, index($0, "(") - 1); ordinal = ++seen[name] }
  phase == "" && name == "openat" && /\/fs9\.cfg", O_RDONLY/ { phase = "pass" }
  { print name, ordinal, (phase == "" ? "start" : phase) }
  phase == "pass" && name == "rename" { phase = "committed" }
' "$scratch/trace" >"$scratch/calls"
grep -q ' pass$' "$scratch/calls" && grep -q '^rename .* pass$' "$scratch/calls" || {
  echo "FAIL: the clean run's trace shows no open and rename of the file"
  exit 1
}

passed=0
failed=0
failure=

fail() {
  failure+="$*; "
}

expect_bytes() {
  cmp -s "$folder/fs9.cfg" "$scratch/$1" || fail "configuration not its $1 bytes"
}

# The bytes of a run that stopped in this phase: new once the rename has run.
expect_bytes_after() {
  if [ "$1" = committed ]; then expect_bytes new; else expect_bytes old; fi
}

# The message, after the title line: a failed look-up of the program's own
# path at start-up leaves the title empty.
expect_stdout() {
  tail -n +2 "$scratch/out" | cmp -s - <(printf '%s\nOK\n' "$1") ||
    fail "standard output: $(head -c 200 "$scratch/out" | od -c | head -3)"
}

# What a run that was made to fail may end in.
check_failed_run() {
  local name=$1 phase=$2 error=$3
  case $status in
    0)
      if [ "$phase" = start ] && cmp -s "$folder/fs9.cfg" "$scratch/old"; then
        expect_stdout "$missing_message"
      else
        expect_bytes new
        [ "$phase" = committed ] && [ "$name" = write ] ||
          expect_stdout "$success_message"
      fi
      ;;
    1)
      expect_bytes_after "$phase"
      [ -s "$scratch/out" ] && fail "standard output is not empty"
      grep -Pzq "$report_pattern" "$scratch/err" ||
        fail "report: $(od -c "$scratch/err" | head -4)"
      [ "$phase" = start ] ||
        grep -Fq "${report_message[$error]}" "$scratch/err" ||
        fail "report does not name $error"
      ;;
    *)
      # Only the loader stops a run with a code of its own.
      [ "$phase" = start ] || fail "exit code $status"
      expect_bytes old
      ;;
  esac
}

check_killed_run() {
  local phase=$1
  [ "$status" -eq 137 ] || fail "exit code $status, not killed"
  expect_bytes_after "$phase"
}

while read -r name ordinal phase; do
  errors=EIO
  case $name in write | fsync) errors='EIO ENOSPC' ;; esac
  for error in $errors kill; do
    failure=
    if [ "$error" = kill ]; then
      run -o /dev/null -e "inject=$name:signal=KILL:when=$ordinal"
      check_killed_run "$phase"
    else
      run -o /dev/null -e "inject=$name:error=$error:when=$ordinal"
      check_failed_run "$name" "$phase" "$error"
    fi
    entries=$(cd "$folder" && ls -A | grep -vx -e fs9.cfg -e Fs9TMP.cfg)
    [ -z "$entries" ] || fail "unexpected entries: $entries"
    if [ -z "$failure" ]; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
      echo "FAIL [$name #$ordinal ($phase), $error]: exit $status: $failure"
    fi
  done
done <"$scratch/calls"

echo "Calls walked, each made to fail and killed at every occurrence:"
awk '{ all[$1]++; if ($3 != "start") pass[$1]++ }
  END { for (name in all) printf "  %-12s %3d, %3d of them from the open on\n",
                                 name, all[name], pass[name] }
' "$scratch/calls" | sort
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
