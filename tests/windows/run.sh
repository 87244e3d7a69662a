#!/usr/bin/env bash
# The Windows program under Wine. Tests the one platform call the program
# cannot be made to reach under Wine, and runs the program through its
# outcomes in a scratch Wine prefix on a private X display: its three
# dialogs (the rewrite, the missing file and a file without [GRAPHICS]),
# each inspected from another process, the first two closed in every way a
# user can and the third with Enter; and the failures, reported on standard
# error with the files left as they were. Exits non-zero when any check
# fails.
#
# Usage: tests/windows/run.sh [--build DIR [--exe PROGRAM] [--wow64]]
#          [--shard K/N] [--share-prefixes FOLDER] [PATTERN]
# Without --build, builds both architectures (which checks their headers,
# imports and resources) and tests the 64-bit program in build-win64/.
# With --build, builds nothing and tests the Windows build already in DIR:
# its Kelvaro.exe, or PROGRAM of the same architecture (such as the copy a
# release ships), with the helpers built beside it. A 32-bit program runs in
# a 32-bit prefix, as on 32-bit Windows, or with --wow64 in a 64-bit one, as
# on 64-bit Windows. With a pattern (an extended regular expression), runs
# only the cases whose names match it. With --shard K/N, runs the Kth of
# every N of those cases, in their order, so that N runs at once, each in a
# session of its own, share them out; given one FOLDER, they make each
# architecture's prefix once, the first session for all, which copy it.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/windows/wine_session.sh

build=
tested=
wow64=
shard=1/1
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2 && shift 2 ;;
    --exe) tested=$2 && shift 2 ;;
    --wow64) wow64=1 && shift ;;
    --shard) shard=$2 && shift 2 ;;
    --share-prefixes) kept_prefixes=$2 && shift 2 ;;
    *) break ;;
  esac
done
readonly case_pattern=${1:-.}
[[ $shard =~ ^([1-9][0-9]*)/([1-9][0-9]*)$ ]] &&
  [ "${BASH_REMATCH[1]}" -le "${BASH_REMATCH[2]}" ] || {
  echo "--shard takes K/N with 1 <= K <= N, not '$shard'." >&2
  exit 2
}
readonly shard_number=${BASH_REMATCH[1]} shard_count=${BASH_REMATCH[2]}
# --- The cases ----------------------------------------------------------------

# Each dialog closed in every way; the close box needs the virtual desktop,
# whose window would cover later dialogs until the server restarts.
#  name                 scenario     obstacle dialog closing   exit report files
cases=(
  "success-enter        worked       -       success Return    0    -     replaced"
  "success-escape       worked       -       success Escape    0    -     replaced"
  "success-space        worked       -       success space     0    -     replaced"
  "success-alt-f4       worked       -       success alt+F4    0    -     replaced"
  "success-click        worked       -       success click     0    -     replaced"
  "success-registered   registered   -       success Return    0    -     replaced"
  "no-graphics-enter    no-graphics  -       no-graphics Return 0   -     replaced"
  "missing-enter        no-folder    -       missing Return    0    -     unchanged"
  "missing-escape       empty-folder -       missing Escape    0    -     unchanged"
  "missing-space        no-folder    -       missing space     0    -     unchanged"
  "missing-alt-f4       empty-folder -       missing alt+F4    0    -     unchanged"
  "missing-click        no-folder    -       missing click     0    -     unchanged"
  "missing-folder-named folder-named-config - missing Return 0    -     unchanged"
  "success-briefly-held worked  briefly-held success Return  0    -     replaced"
  "success-close-box    worked       -       success close-box 0    -     replaced"
  "missing-close-box    empty-folder -       missing close-box 0    -     unchanged"
)
# The failures: the report names the error, and no file is changed but the
# work file the rewrite completed before the configuration file refused to
# be replaced.
#       name              obstacle          report                files
failure_cases=(
  "held-open          held-open          I/O_error_32          unchanged"
  "long-held          long-held          File_access_denied    work-file"
  "read-only-work     read-only-work     File_access_denied    unchanged"
  "read-only-config   read-only-config   File_access_denied    work-file"
  "unreadable-config  unreadable-config  File_access_denied    unchanged"
)
# Every case as the arguments of run_case, in the order they run. Those
# that leave something in the Wine server (see run_case) come last, so that
# a session restarts its server only between them.
run_order=()
restarting=()
for row in "${cases[@]}"; do
  read -r _ _ _ _ closing _ <<<"$row"
  case $closing in
    alt+F4 | close-box) restarting+=("$row") ;;
    *) run_order+=("$row") ;;
  esac
done
for row in "${failure_cases[@]}"; do
  read -r name obstacle report files <<<"$row"
  run_order+=("$name worked $obstacle - - 1 $report $files")
done
run_order+=("${restarting[@]}")

# The cases that run here, in the order they run: those whose names match
# the pattern and, of those, the Kth of every N. A shard with none makes no
# session; a pattern that matches no case at all is a mistake.
chosen_cases=()
matching=0
for row in clear-attributes "${run_order[@]}"; do
  name=${row%% *}
  [[ $name =~ $case_pattern ]] || continue
  matching=$((matching + 1))
  [ $(((matching - 1) % shard_count + 1)) -ne "$shard_number" ] || chosen_cases+=("$name")
done
if [ "$matching" -eq 0 ]; then
  echo "No case's name matches '$case_pattern'." >&2
  exit 2
fi
if [ ${#chosen_cases[@]} -eq 0 ]; then
  echo "None of the $matching matching cases falls to shard $shard."
  exit 0
fi
runs_here() {
  [[ " ${chosen_cases[*]} " == *" $1 "* ]]
}

if [ -z "$build" ]; then
  tools/build-windows.sh
  build="build-win64"
fi
tested=${tested:-$build/Kelvaro.exe}

# The machine a PE file is built for, from its COFF header: 014c for 32-bit
# x86, 8664 for x86_64.
pe_machine() {
  local header
  header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((header + 4)) -N2 "$1" | tr -d ' '
}
machine=$(pe_machine "$build/tests/windows/hold_file.exe")
if [ "$(pe_machine "$tested")" != "$machine" ]; then
  echo "$tested is not built for the machine of the helpers in $build." >&2
  exit 2
fi
case $machine,$wow64 in
  8664,) architecture=win64 ;;
  014c,) architecture=win32 ;;
  014c,1) architecture=win64 ;;
  *) echo "--wow64 is for a 32-bit program." >&2 && exit 2 ;;
esac

start_wine_session "$build" "$architecture"
readonly program="$scratch/Kelvaro.exe"
cp "$tested" "$program"
# The temporary folder of every program of the session lies behind one link,
# which each case points at its own folder: so the program starts by itself,
# as from Explorer, not through cmd, one more program to start per case.
readonly case_link="$scratch/current"
echo "Testing $tested ($(sha256sum <"$program" | cut -d' ' -f1)) in a $architecture prefix"

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# --- The platform's own calls -----------------------------------------------

# The one platform call no case below can reach under Wine, which lets a
# program create a file over a hidden one: the rewrite only asks for a work
# file to be made plain when Windows has refused to create it. The helper is
# linked with the platform as the program was built.
check_clear_attributes() {
  runs_here clear-attributes || return 0
  echo "--- clear-attributes"
  mkdir -p "$scratch/attributes"
  if [ "$(id -u)" -eq 0 ]; then chown "$tester_name:" "$scratch/attributes"; fi
  as_tester wine "$helpers/clear_attributes.exe" \
    "$(windows_path "$scratch/attributes")" ||
    fail "clear-attributes: ClearHiddenAndSystem broke its contract"
}

# --- Configuration files ------------------------------------------------------

readonly config_folder="Application Data/Microsoft/FS9"

# Each scenario's configuration file, and what the rewrite makes of it.
# shellcheck disable=SC2034 # Read through ${!input}.
worked_input=$'[A]\r\nTrueAirspeed=1\r\nAutoCoord=1\r\n[GRAPHICS]\r\nx=1\r\n'
worked_output=$'[A]\r\nTrueAirspeed=False\r\nAutoCoord=False\r\n'
worked_output+=$'[OldModules]\r\nKelvaro.dll=1\r\n[GRAPHICS]\r\nx=1\r\n'

# Longer than several reads and writes, with bare line feeds, and the module
# already registered, so nothing is inserted.
registered_input=
registered_output=
for number in $(seq 10 49); do
  registered_input+="Setting$number=$number"$'\n'
  registered_output+="Setting$number=$number"$'\r\n'
done
registered_input+=$'UnlimitedFuel=True\n[OldModules]\nKelvaro.dll=1\n'
registered_input+=$'[GRAPHICS]\nTextureMaxLoad=6\n'
registered_output+=$'UnlimitedFuel=False\r\n[OldModules]\r\nKelvaro.dll=1\r\n'
registered_output+=$'[GRAPHICS]\r\nTextureMaxLoad=6\r\n'

# Sections, but no [GRAPHICS] line to register the module before.
# shellcheck disable=SC2034 # Read through ${!input}.
no_graphics_input=$'[Main]\r\nAutoCoord=1\r\n[SOUND]\r\nSoundOn=1\r\n'
# shellcheck disable=SC2034 # Read through ${!output}.
no_graphics_output=$'[Main]\r\nAutoCoord=False\r\n[SOUND]\r\nSoundOn=1\r\n'

# Lays out a case folder for a scenario: the temporary directory the run is
# given and, unless the scenario has none, the configuration folder; with the
# work file an earlier run left when the obstacle is one.
prepare_scenario() {
  local case_dir=$1 scenario=$2 obstacle=$3
  mkdir -p "$case_dir/LocalSet/Temp"
  case $scenario in
    worked | registered | no-graphics)
      local input="${scenario//-/_}_input"
      mkdir -p "$case_dir/$config_folder"
      printf '%s' "${!input}" >"$case_dir/$config_folder/Fs9.cfg"
      ;;
    no-folder) ;;
    empty-folder) mkdir -p "$case_dir/$config_folder" ;;
    folder-named-config) mkdir -p "$case_dir/$config_folder/Fs9.cfg" ;;
    *) echo "unknown scenario $scenario" >&2 && exit 2 ;;
  esac
  if [ "$obstacle" = read-only-work ]; then
    printf 'left by an earlier run\r\n' >"$case_dir/$config_folder/Fs9TMP.cfg"
  fi
}

# What each file and folder of a case holds: its kind, a digest of its bytes
# and its path, in lower case since Windows names ignore case.
snapshot() {
  (
    cd "$1"
    find . -mindepth 1 | LC_ALL=C sort | while IFS= read -r path; do
      if [ -f "$path" ]; then
        printf 'file %s %s\n' "$(sha256sum <"$path" | cut -c1-16)" "${path,,}"
      else
        printf 'folder - %s\n' "${path,,}"
      fi
    done
  )
}

# Makes the expected folder from a copy of the case as it was before the run.
expect_files() {
  local expected=$1 files=$2 scenario=$3
  local output="${scenario//-/_}_output"
  case $files in
    unchanged) ;;
    replaced) printf '%s' "${!output}" >"$expected/$config_folder/Fs9.cfg" ;;
    work-file) printf '%s' "${!output}" >"$expected/$config_folder/Fs9TMP.cfg" ;;
  esac
}

# --- Running the program ------------------------------------------------------

# Searches for the dialog by its title for up to half a minute (times the
# scale) while the program runs; prints its X window. Every search is a
# process, which the emulator's guest pays for in the program's time: twice
# a second is enough.
find_dialog() {
  local window
  for _ in $(seq $((60 * time_scale))); do
    window=$(xdotool search --name '^Kelvaro$' 2>/dev/null | head -n 1) || true
    if [ -n "$window" ]; then
      echo "$window"
      return 0
    fi
    kill -0 "$program_pid" 2>/dev/null || return 1
    pause_for 0.5
  done
  return 1
}

# Closes the dialog the way a user would; `geometry` is what the inspection
# printed: the dialog's rectangle, the button's middle in its client area and
# the close box's middle on the screen. What xdotool says goes to
# $case_dir.close: the caller judges the closing by whether the program ends,
# since xdotool may report an error for a window that the key has already
# closed (Wine 10 after Alt+F4).
close_dialog() {
  local window=$1 closing=$2
  local -a geometry
  if [ "$closing" = click ] || [ "$closing" = close-box ]; then
    read -r -a geometry <<<"$(sed -n 's/^geometry //p' "$case_dir.inspect")"
  fi
  case $closing in
    click)
      xdotool mousemove --window "$window" "${geometry[4]}" "${geometry[5]}" \
        click 1
      ;;
    close-box)
      # Only in a virtual desktop does Wine draw the title bar itself; the
      # desktop covers the X screen from its corner, so the coordinates agree.
      xdotool mousemove "${geometry[6]}" "${geometry[7]}" click 1
      ;;
    *) xdotool key --window "$window" "$closing" ;;
  esac >"$case_dir.close" 2>&1 || echo "xdotool exit code $?" >>"$case_dir.close"
}

# Waits up to ten seconds (times the scale) for the program to end.
program_ends() {
  for _ in $(seq $((100 * time_scale))); do
    kill -0 "$program_pid" 2>/dev/null || return 0
    pause_for 0.1
  done
  return 1
}

# Starts the file holder on the case's configuration file and waits until it
# holds it. It holds it as a program writing it ("write") or reading it
# without delete sharing ("read"), until released; with a delay, it lets go
# that many milliseconds after the work file appears.
hold_configuration() {
  local case_dir=$1 access=$2 delay=${3:-}
  local signal="$case_dir.held"
  local -a release_after=()
  if [ -n "$delay" ]; then
    release_after=("$(windows_path "$case_dir/$config_folder/Fs9TMP.cfg")" "$delay")
  fi
  as_tester timeout $((90 * time_scale)) wine "$helpers/hold_file.exe" "$access" \
    "$(windows_path "$case_dir/$config_folder/Fs9.cfg")" \
    "$(windows_path "$signal")" "${release_after[@]}" >"$case_dir.holder" 2>&1 &
  holder_pid=$!
  for _ in $(seq $((300 * time_scale))); do
    [ -e "$signal" ] && return 0
    kill -0 "$holder_pid" 2>/dev/null || break
    pause_for 0.1
  done
  cat "$case_dir.holder"
  return 1
}

release_configuration() {
  rm -f "$1.held"
  wait "$holder_pid" || fail "$1: the file holder exited with $?"
}

# Puts the case's obstacle in place: another program holding the
# configuration file, or a file the run may not write or read.
place_obstacle() {
  local case_dir=$1 obstacle=$2
  case $obstacle in
    -) ;;
    held-open) hold_configuration "$case_dir" write ;;
    # A scanner or editor reading the file while the work file is written:
    # the replace waits it out when it lets go soon, and gives up otherwise.
    briefly-held) hold_configuration "$case_dir" read 800 ;;
    long-held) hold_configuration "$case_dir" read 15000 ;;
    read-only-work) chmod a-w "$case_dir/$config_folder/Fs9TMP.cfg" ;;
    read-only-config) chmod a-w "$case_dir/$config_folder/Fs9.cfg" ;;
    unreadable-config) chmod a-rw "$case_dir/$config_folder/Fs9.cfg" ;;
    *) echo "unknown obstacle $obstacle" >&2 && exit 2 ;;
  esac
}

# The exact failure report for a message, as an extended regular expression.
report_pattern() {
  local message=${1//./\\.}
  printf '%s' "^Exception EInOutError in module Kelvaro\\.exe at [0-9A-F]{8}\\."
  printf '\r\n%s\\.\r\n\r\n$' "$message"
}

# One run of the program. `dialog` is the dialog expected (success, missing
# or no-graphics), or "-" for none; `closing` is how it is closed: an xdotool key
# name, "click" on its button or "close-box"; `report` is the failure report's
# message with underscores for spaces, or "-" for none.
run_case() {
  local name=$1 scenario=$2 obstacle=$3 dialog=$4 closing=$5 status=$6
  local report=${7//_/ } files=$8
  runs_here "$name" || return 0
  local failures_before=$failures case_started=$SECONDS
  case_dir="$scratch/cases/$name"
  echo "--- $name"
  prepare_scenario "$case_dir" "$scenario" "$obstacle"
  cp -a "$case_dir" "$case_dir.expected"
  expect_files "$case_dir.expected" "$files" "$scenario"
  if [ "$(id -u)" -eq 0 ]; then chown -R "$tester_name:" "$scratch/cases"; fi
  place_obstacle "$case_dir" "$obstacle" || {
    fail "$name: could not set up $obstacle"
    return
  }
  [ "$closing" = close-box ] && use_virtual_desktop 1024x768

  ln -sfn "cases/$name" "$case_link"
  as_tester timeout $((60 * time_scale)) wine "$program" \
    >"$case_dir.out" 2>"$case_dir.err" &
  program_pid=$!

  local window
  if window=$(find_dialog); then
    if [ "$dialog" = - ]; then
      fail "$name: a dialog appeared"
      closing=Return
    else
      as_tester timeout $((60 * time_scale)) wine "$helpers/inspect_dialog.exe" "$dialog" \
        >"$case_dir.inspect" 2>&1 ||
        fail "$name: the dialog is not as expected (inspection exit code $?)"
      grep -v '^ok ' "$case_dir.inspect" || true
      kill -0 "$program_pid" 2>/dev/null ||
        fail "$name: the program did not wait for the dialog to close"
    fi
    close_dialog "$window" "$closing"
    program_ends || fail "$name: the program still runs after $closing:" \
      "$(cat "$case_dir.close")"
  elif [ "$dialog" != - ] && [ "$attempt" -eq 1 ]; then
    # Now and then the program's run under Wine ends before its dialog is
    # seen on the X display, where the same case passes on every other run:
    # once in about 2500 dialog cases here Wine could not start it at all
    # (exit code 1; start.exe: "Application could not be started"). Such a
    # case runs once more from a fresh start, after showing how the first run
    # ended; a program that shows no dialog fails both times.
    local first_status=0
    wait "$program_pid" 2>/dev/null || first_status=$?
    echo "--- $name: no dialog was seen; exit code $first_status, output:"
    cat "$case_dir.out" "$case_dir.err"
    echo "--- $name: running the case once more"
    [ "$closing" = close-box ] && use_virtual_desktop off
    restart_wine_server
    rm -rf "$case_dir" "$case_dir".*
    attempt=2
    run_case "$@"
    attempt=1
    return
  elif [ "$dialog" != - ]; then
    if kill -0 "$program_pid" 2>/dev/null; then
      fail "$name: no dialog appeared"
    else
      fail "$name: the program ended before its dialog was seen"
    fi
  fi
  local actual_status=0
  wait "$program_pid" || actual_status=$?

  [ "$closing" = close-box ] && use_virtual_desktop off
  [ -e "$case_dir.held" ] && release_configuration "$case_dir"
  chmod -R u+rw "$case_dir"

  [ "$actual_status" = "$status" ] ||
    fail "$name: exit code $actual_status, expected $status"
  [ -s "$case_dir.out" ] && fail "$name: output on standard output: $(cat "$case_dir.out")"
  local error
  error=$(
    cat "$case_dir.err"
    printf x
  )
  error=${error%x}
  if [ "$report" = - ]; then
    [ -z "$error" ] || fail "$name: standard error: $(od -c "$case_dir.err")"
  else
    [[ $error =~ $(report_pattern "$report") ]] ||
      fail "$name: standard error: $(od -c "$case_dir.err")"
  fi
  if ! diff <(snapshot "$case_dir.expected") <(snapshot "$case_dir"); then
    fail "$name: the files are not as expected (< expected, > actual)"
    find "$case_dir" -type f -exec sh -c 'echo "$1:"; od -c "$1" | head -20' _ {} \;
  fi
  # The next case gets a fresh server when this one may have left something
  # in it: Alt from Alt+F4, which the server then holds down (its release
  # reaches no window once the dialog has gone) and which would turn the next
  # key into a system key, the virtual desktop's window, or after a failure a
  # dialog left open or a program that hangs. Return, Escape or space left
  # down changes nothing for the next dialog, which takes a press of any of
  # them again; a click or a failure report leaves nothing. In an emulator a
  # server's start, with Wine's services, is the costliest step of a case,
  # and the session's last case leaves its server to the session's end.
  if [ "$name" != "${chosen_cases[-1]}" ]; then
    case $closing in
      alt+F4 | close-box) restart_wine_server ;;
      *) [ "$failures" -eq "$failures_before" ] || restart_wine_server ;;
    esac
  fi
  echo "--- $name took $((SECONDS - case_started)) s"
}

# --- Running them -------------------------------------------------------------

started=$SECONDS
attempt=1
# The session's first program starts in a fresh Wine server, which the
# settings and the cases then share: each start of a server, with Wine's
# services, costs as much as a case in an emulator.
restart_wine_server
set_environment TMP="$(windows_path "$case_link/LocalSet/Temp")" \
  TEMP="$(windows_path "$case_link/LocalSet/Temp")"
check_clear_attributes
for row in "${run_order[@]}"; do
  # shellcheck disable=SC2086
  run_case $row
done

echo "Wine cases took $((SECONDS - started)) s"
if [ "$failures" -gt 0 ]; then
  echo "$failures Windows check(s) failed"
  exit 1
fi
echo "All Windows checks passed"
