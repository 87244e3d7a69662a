#!/usr/bin/env bash
# The Windows program under Wine. Tests the one platform call the program
# cannot be made to reach under Wine, and runs the program through its
# outcomes in a scratch Wine prefix on a private X display: its three
# dialogs (the rewrite, the missing file and a file without [GRAPHICS]),
# each inspected from another process, the first two closed in every way a
# user can and the third with Enter; and the failures, reported on standard
# error with the files left as they were. With --russian, the outcomes on a
# Russian Windows instead: the program under a Cyrillic name in a Cyrillic
# folder, a user's temporary folder with a Cyrillic name and a space in its
# path, the title and the report in the system's code pages. With
# --installer, the outcomes with the program's usual caller: an add-on's
# installer (tests/windows/make_installer.sh) that ships the program, runs
# it and takes its exit code for its own. Exits non-zero when any check
# fails.
#
# Usage: tests/windows/run.sh [--build DIR [--exe PROGRAM] [--wow64]]
#          [--russian | --installer INSTALLER] [--windows VERSION]
#          [--shard K/N] [--share-prefixes FOLDER [--overlays]] [--list]
#          [PATTERN]
# Without --build, builds both architectures (which checks their headers,
# imports and resources) and tests the 64-bit program in build-win64/.
# With --build, builds nothing and tests the Windows build already in DIR:
# its Kelvaro.exe, or PROGRAM of the same architecture (such as the copy a
# release ships), with the helpers built beside it. A 32-bit program runs in
# a 32-bit prefix, as on 32-bit Windows, or with --wow64 in a 64-bit one, as
# on 64-bit Windows. The prefix reports the Windows version that --windows
# names as winecfg does (win2k, winxp, winxp64, or default: Wine's own),
# else the one chosen below, and the run prints the
# version and code pages it reports. With a pattern (an extended regular
# expression), runs only the cases whose names match it. With --shard K/N,
# runs the Kth of every N of those cases, in their order, so that N runs at
# once, each in a session of its own, share them out; given one FOLDER, they
# make each architecture's prefix once, the first session for all, which
# copy it, or as root with --overlays see it through overlay mounts. With
# --list, prints the names of the cases it would run and
# exits.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/windows/wine_session.sh

build=
tested=
wow64=
shard=1/1
russian=
installer=
windows_version=
list=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2 && shift 2 ;;
    --exe) tested=$2 && shift 2 ;;
    --wow64) wow64=1 && shift ;;
    --shard) shard=$2 && shift 2 ;;
    --russian) russian=1 && shift ;;
    --installer) installer=$2 && shift 2 ;;
    --windows) windows_version=$2 && shift 2 ;;
    --share-prefixes) kept_prefixes=$2 && shift 2 ;;
    --overlays) overlay_prefixes=1 && shift ;;
    --list) list=1 && shift ;;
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
if [ -n "$overlay_prefixes" ] && { [ -z "$kept_prefixes" ] || [ "$EUID" -ne 0 ]; }; then
  echo "--overlays is for sessions sharing prefixes (--share-prefixes), run as root." >&2
  exit 2
fi
if [ -n "$russian" ] && [ -n "$installer" ]; then
  echo "--russian and --installer are sessions of their own." >&2
  exit 2
fi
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
# A Russian Windows (ANSI code page 1251, OEM 866), as its users have it:
# the program downloaded as Загрузки\Кельваро.exe, so that its title is
# "Кельваро" and its report names Кельваро.exe in the console's code page,
# with the temporary folder of a profile whose user name is Cyrillic with a
# space. `temp` is the temporary folder in the case's folder and `profile`
# the folder the configuration folder lies in, an underscore standing for a
# space; "-" is the prefix's own temporary folder, where the program finds
# nothing, and comes first.
#  name                     temp                       profile       scenario    obstacle         dialog      closing exit report             files
russian_cases=(
  "russian-own-temp-folder  -                          -             no-folder   -                missing     Return  0    -                  unchanged"
  "russian-success          Иван_Петров/LocalSet/Temp  Иван_Петров   worked      -                success     Return  0    -                  replaced"
  "russian-no-graphics      Иван_Петров/LocalSet/Temp  Иван_Петров   no-graphics -                no-graphics Return  0    -                  replaced"
  "russian-missing          Иван_Петров/LocalSet/Temp  Иван_Петров   no-folder   -                missing     Return  0    -                  unchanged"
  "russian-read-only-config Иван_Петров/LocalSet/Temp  Иван_Петров   worked      read-only-config -           -       1    File_access_denied work-file"
  # The 14 bytes cut off end inside a word: a Cyrillic letter is one byte
  # in Windows-1251 and two in UTF-8, the system's file names.
  "russian-cut-in-a-word    Иван_Петров/Локальные/Темп Иван_Петров/Л worked      -                success     Return  0    -                  replaced"
)

# The outcomes with an add-on's installer as the program's caller, which
# ships it as Kelvaro.exe: the exit code the installer receives, and the
# dialog answering each key and a click while the console window Windows
# gives a console program started by a windowed one stands beside it. The
# failure report goes to that console, which closes with the program.
#  name                       scenario    obstacle         dialog      closing exit files
installer_cases=(
  "installer-success-enter    worked      -                success     Return  0    replaced"
  "installer-success-escape   worked      -                success     Escape  0    replaced"
  "installer-success-click    worked      -                success     click   0    replaced"
  "installer-no-graphics      no-graphics -                no-graphics Return  0    replaced"
  "installer-missing          no-folder   -                missing     Return  0    unchanged"
  "installer-read-only-config worked      read-only-config -           -       1    work-file"
)

# Every case of the session as the arguments of run_case, in the order they
# run. The plain session's cases all have their temporary folder in
# LocalSet/Temp and their configuration in the case's folder; those that
# leave something in the Wine server (see run_case) come last, so that a
# session restarts its server only between them.
run_order=()
if [ -n "$russian" ]; then
  run_order=("${russian_cases[@]}")
elif [ -n "$installer" ]; then
  for row in "${installer_cases[@]}"; do
    read -r name scenario obstacle dialog closing status files <<<"$row"
    run_order+=("$name LocalSet/Temp . $scenario $obstacle $dialog $closing $status - $files")
  done
else
  restarting=()
  for row in "${cases[@]}"; do
    read -r _ _ _ _ closing _ <<<"$row"
    case $closing in
      alt+F4 | close-box) restarting+=("${row%% *} LocalSet/Temp . ${row#* }") ;;
      *) run_order+=("${row%% *} LocalSet/Temp . ${row#* }") ;;
    esac
  done
  for row in "${failure_cases[@]}"; do
    read -r name obstacle report files <<<"$row"
    run_order+=("$name LocalSet/Temp . worked $obstacle - - 1 $report $files")
  done
  run_order+=("${restarting[@]}")
fi

# The cases that run here, in the order they run: those whose names match
# the pattern and, of those, the Kth of every N. A shard with none makes no
# session; a pattern that matches no case at all is a mistake.
chosen_cases=()
matching=0
plain_checks=()
[ -n "$russian$installer" ] || plain_checks=(clear-attributes)
for row in ${plain_checks[@]+"${plain_checks[@]}"} "${run_order[@]}"; do
  name=${row%% *}
  [[ $name =~ $case_pattern ]] || continue
  matching=$((matching + 1))
  [ $(((matching - 1) % shard_count + 1)) -ne "$shard_number" ] || chosen_cases+=("$name")
done
if [ -n "$list" ]; then
  printf '%s\n' ${chosen_cases[@]+"${chosen_cases[@]}"}
  exit 0
fi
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

# The Windows version the prefix reports unless --windows names one: one the
# program is for, XP for a 32-bit prefix and XP x64 (Server 2003's kernel)
# for a 64-bit one, but Wine's own (Windows 7 in Debian 12's Wine 8) for
# a Russian session in a 64-bit prefix, as most Russian users of a 64-bit
# Windows have a later one, where the program finds nothing.
if [ -z "$windows_version" ]; then
  case $architecture,$russian in
    win32,*) windows_version=winxp ;;
    win64,) windows_version=winxp64 ;;
    win64,1) windows_version=default ;;
  esac
fi
# The version numbers RtlGetVersion reports for each version winecfg names.
declare -rA windows_version_numbers=([win2k]=5.0 [winxp]=5.1 [winxp64]=5.2 [default]="")
[ -n "${windows_version_numbers[$windows_version]+set}" ] || {
  echo "--windows takes one of ${!windows_version_numbers[*]}, not '$windows_version'." >&2
  exit 2
}

# The program's file name, which is also its dialog's title without ".exe",
# and the folder it is started from, both Cyrillic on a Russian Windows.
if [ -n "$russian" ]; then
  start_wine_session --locale ru_RU.UTF-8 "$build" "$architecture"
  readonly program_name=Кельваро.exe program_folder=Загрузки
else
  start_wine_session "$build" "$architecture"
  readonly program_name=Kelvaro.exe program_folder=
fi
readonly dialog_title=${program_name%.exe}
readonly program="$scratch/${program_folder:+$program_folder/}$program_name"
mkdir -p "$scratch/$program_folder"
cp "$tested" "$program"
# The installer, which puts the program in the case's folder of the
# simulator's add-on modules.
readonly installer_copy=$scratch/KelvaroSetup.exe install_folder=Modules
if [ -n "$installer" ]; then
  [ "$(pe_machine "$installer")" = "$machine" ] || {
    echo "$installer is not built for the machine of $tested." >&2
    exit 2
  }
  cp "$installer" "$installer_copy"
fi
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
  if [ "$EUID" -eq 0 ]; then chown "$tester_name:" "$scratch/attributes"; fi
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
  mkdir -p "$case_dir${temp_path:+/$temp_path}"
  case $scenario in
    worked | registered | no-graphics)
      local input="${scenario//-/_}_input"
      mkdir -p "$case_dir/$config_path"
      printf '%s' "${!input}" >"$case_dir/$config_path/Fs9.cfg"
      ;;
    no-folder) ;;
    empty-folder) mkdir -p "$case_dir/$config_path" ;;
    folder-named-config) mkdir -p "$case_dir/$config_path/Fs9.cfg" ;;
    *) echo "unknown scenario $scenario" >&2 && exit 2 ;;
  esac
  if [ "$obstacle" = read-only-work ]; then
    printf 'left by an earlier run\r\n' >"$case_dir/$config_path/Fs9TMP.cfg"
  fi
}

# What each file and folder of a case holds: its kind, a digest of its bytes
# and its path, in lower case since Windows names ignore case; one line
# each, in the order of the paths. A few processes for the whole folder,
# whatever it holds: each costs in an emulator.
snapshot() {
  local line
  (cd "$1" && find . -mindepth 1 \( -type f -exec sha256sum {} + \) -o \
    -printf '%p\n') | while IFS= read -r line; do
    # sha256sum writes the digest, two spaces and the path.
    if [[ $line =~ ^([0-9a-f]{16})[0-9a-f]{48}\ \ (.*)$ ]]; then
      printf '%s file %s\n' "${BASH_REMATCH[2],,}" "${BASH_REMATCH[1]}"
    else
      printf '%s folder\n' "${line,,}"
    fi
  done | LC_ALL=C sort
}

# Makes the expected folder from a copy of the case as it was before the run.
expect_files() {
  local expected=$1 files=$2 scenario=$3
  local output="${scenario//-/_}_output"
  case $files in
    unchanged) ;;
    replaced) printf '%s' "${!output}" >"$expected/$config_path/Fs9.cfg" ;;
    work-file) printf '%s' "${!output}" >"$expected/$config_path/Fs9TMP.cfg" ;;
  esac
}

# --- Running the program ------------------------------------------------------

# Whether a process the session started still runs: it is there and has
# not ended. An ended one stays, as a zombie, until this shell collects it,
# which it does when told that it ended; under load in the emulator,
# programs seemed to run on for minutes, until the shell's next `wait`
# collected them at once, and `kill -0` takes a zombie for a running
# process. The state follows the command's name in parentheses, which may
# hold anything, so it is read after the last ") ". A builtin read: the
# polls run thousands of times, and in an emulator a process costs.
runs() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  [[ ${stat##*) } != Z* ]]
}

# Searches the X display for a shown window by its whole title (the
# dialog's, unless given) for up to half a minute (times the scale) while
# the program runs; prints its X window. It is called once the inspector has
# seen the window, so that the first search mostly finds it: every search is
# a process, which the emulator's guest pays for in the program's time.
find_window() {
  local title=${1:-$dialog_title} window tries
  # xdotool takes the title as a regular expression: each of its special
  # characters is escaped.
  # shellcheck disable=SC2001,SC2016
  title=$(sed 's/[][\\.*^$(){}+?|]/\\&/g' <<<"$title")
  for ((tries = 60 * time_scale; tries > 0; tries--)); do
    window=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null |
      head -n 1) || true
    if [ -n "$window" ]; then
      echo "$window"
      return 0
    fi
    runs "$program_pid" || return 1
    pause_for 0.5
  done
  return 1
}

# The titles of the windows shown on the display, for a failure's message.
shown_windows() {
  local window
  for window in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    printf '"%s" ' "$(xdotool getwindowname "$window" 2>/dev/null)"
  done
}

# Closes the dialog the way a user would; `geometry` is what the inspection
# printed: the dialog's rectangle, the button's middle in its client area and
# the close box's middle on the screen. What xdotool says goes to
# $case_dir.close: the caller judges the closing by whether the program ends,
# since xdotool may report an error for a window that the key has already
# closed (Wine 10 after Alt+F4).
#
# A key goes where a keyboard's goes: to the X focus, which Wine gives its
# active window, or with no window manager at times the window under the
# pointer ("PointerRoot"), so the pointer first rests on the dialog. Told a
# window, xdotool asks for the focus before each event and gives up at
# PointerRoot, which it takes for an error: with the dialog closed by the
# key's press, the release was then never sent, and the key, left down,
# repeated into the next case's dialog, which closed before it was seen.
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
    *) xdotool mousemove --window "$window" 10 10 key "$closing" ;;
  esac >"$case_dir.close" 2>&1 || echo "xdotool exit code $?" >>"$case_dir.close"
}

# Whether the console window of the program an installer started, titled
# with the program's path, is shown beside its dialog, as Windows shows one
# for a console program a windowed one starts. Wine makes that window in a
# process of its own; shown after the dialog, it would take the keyboard
# from it, which the inspection's check of the foreground window catches.
console_window_shown() {
  find_window "$(windows_path "$case_dir/$install_folder/$program_name")" >/dev/null
}

# Waits until the inspector has the desktop up, up to a minute (times the
# scale) and while the inspector runs: Wine shows no window of a program
# whose first window comes earlier.
wait_for_desktop() {
  local due=$((SECONDS + 60 * time_scale))
  while [ ! -e "$resident_ready" ]; do
    runs "$resident_pid" && [ "$SECONDS" -lt "$due" ] || return 1
    pause_for 0.1
  done
}

# Waits for the program to end, up to a minute (times the scale), as the
# case's other waits do.
program_ends() {
  local due=$((SECONDS + 60 * time_scale))
  while runs "$program_pid"; do
    [ "$SECONDS" -lt "$due" ] || return 1
    pause_for 0.1
  done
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
    release_after=("$(windows_path "$case_dir/$config_path/Fs9TMP.cfg")" "$delay")
  fi
  as_tester timeout $((90 * time_scale)) wine "$helpers/hold_file.exe" "$access" \
    "$(windows_path "$case_dir/$config_path/Fs9.cfg")" \
    "$(windows_path "$signal")" "${release_after[@]}" >"$case_dir.holder" 2>&1 &
  holder_pid=$!
  local tries
  for ((tries = 300 * time_scale; tries > 0; tries--)); do
    [ -e "$signal" ] && return 0
    runs "$holder_pid" || break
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
    read-only-work) chmod a-w "$case_dir/$config_path/Fs9TMP.cfg" ;;
    read-only-config) chmod a-w "$case_dir/$config_path/Fs9.cfg" ;;
    unreadable-config) chmod a-rw "$case_dir/$config_path/Fs9.cfg" ;;
    *) echo "unknown obstacle $obstacle" >&2 && exit 2 ;;
  esac
}

# Whether the case's standard error is the failure report for a message and
# nothing else, byte for byte as the console shows it: in the prefix's OEM
# code page, naming the program's file, with any eight hexadecimal digits as
# the address the failure was raised at. The report expected goes to
# $case_dir.report.
is_failure_report() {
  local message=$1 expected=$case_dir.report actual=$case_dir.err
  local before_address
  before_address=$(printf 'Exception EInOutError in module %s at ' "$program_name" |
    iconv -f UTF-8 -t "CP$oem_code_page" | wc -c)
  printf 'Exception EInOutError in module %s at 00000000.\r\n%s.\r\n\r\n' \
    "$program_name" "$message" | iconv -f UTF-8 -t "CP$oem_code_page" >"$expected"
  [ "$(wc -c <"$actual")" -eq "$(wc -c <"$expected")" ] &&
    [[ $(tail -c +$((before_address + 1)) "$actual" | head -c 8) =~ ^[0-9A-F]{8}$ ]] &&
    cmp -s <(without_address "$expected" "$before_address") \
      <(without_address "$actual" "$before_address")
}

# The file's bytes less the eight at the given offset.
without_address() {
  head -c "$2" "$1"
  tail -c +$(($2 + 9)) "$1"
}

# One run of the program. `temp` is the temporary folder the program is
# given, in the case's folder, or "-" for the prefix's own; `profile` the
# folder, in the case's, of the configuration folder; `dialog` the dialog
# expected (success, missing or no-graphics), or "-" for none; `closing` how
# it is closed: an xdotool key name, "click" on its button or "close-box";
# `report` the failure report's message, or "-" for none. An underscore in
# `temp`, `profile` and `report` stands for a space.
run_case() {
  local name=$1 temp=${2//_/ } profile=${3//_/ } scenario=$4 obstacle=$5
  local dialog=$6 closing=$7 status=$8 report=${9//_/ } files=${10}
  runs_here "$name" || return 0
  if [ "$temp" = - ]; then
    [ -z "$temp_set" ] || fail "$name: the prefix's own temporary folder is no longer set"
    temp_path=
  else
    temp_path=$temp
    if [ "$temp_set" != "$temp" ]; then
      local folder
      folder=$(windows_path "$case_link/$temp")
      set_environment TMP="$folder" TEMP="$folder"
      temp_set=$temp
    fi
  fi
  case $profile in
    - | .) config_path=$config_folder ;;
    *) config_path=$profile/$config_folder ;;
  esac
  local failures_before=$failures case_started=$SECONDS ending=''
  case_dir="$scratch/cases/$name"
  echo "--- $name"
  prepare_scenario "$case_dir" "$scenario" "$obstacle"
  cp -a "$case_dir" "$case_dir.expected"
  expect_files "$case_dir.expected" "$files" "$scenario"
  local -a start=(wine "$program")
  if [ -n "$installer" ]; then
    # The installer's /D= takes the rest of its command line as the folder.
    start=(wine "$installer_copy" /S "/D=$(windows_path "$case_dir/$install_folder")")
    mkdir "$case_dir.expected/$install_folder"
    cp "$tested" "$case_dir.expected/$install_folder/$program_name"
  fi
  if [ "$EUID" -eq 0 ]; then chown -R "$tester_name:" "$scratch/cases"; fi
  place_obstacle "$case_dir" "$obstacle" || {
    fail "$name: could not set up $obstacle"
    return
  }
  if [ "$closing" = close-box ]; then
    # The inspector sees the windows of the desktop it started in.
    use_virtual_desktop 1024x768
    restart_resident_program
  fi

  # The session's inspector waits in Wine for the dialog from the program's
  # start, or for any in a case that expects none, and for the console
  # window beside an installer's. Asking Windows costs the emulator less
  # than asking the X display again and again, and a window shown where
  # none is expected is seen at once.
  local -a request=(--wait $((30 * time_scale)))
  [ -z "$installer" ] ||
    request+=(--after "$(windows_path "$case_dir/$install_folder/$program_name")")
  request+=("${dialog/#-/success}" "$dialog_title")
  rm -f "$inspector_folder"/{request,answer,findings,cancel}
  printf '%s\n' "${request[@]}" >"$inspector_folder/request.new"
  mv "$inspector_folder/request.new" "$inspector_folder/request"

  ln -sfn "cases/$name" "$case_link"
  local desktop_wait=$SECONDS
  wait_for_desktop ||
    echo "--- $name: the desktop was not up after $((SECONDS - desktop_wait)) s; the program starts all the same"
  # The program's own time limit only ends one that hangs: it is longer
  # than the case's waits for the dialog and for the end together, which
  # say what they saw.
  as_tester_in_background timeout $((180 * time_scale)) "${start[@]}" \
    >"$case_dir.out" 2>"$case_dir.err"
  program_pid=$!
  local inspection=2 ended_first='' answer_due=$((SECONDS + 60 * time_scale))
  # A program that ends first cancels the wait for its dialog.
  while [ ! -e "$inspector_folder/answer" ]; do
    if [ -z "$ended_first" ] && ! runs "$program_pid"; then
      ended_first=1
      : >"$inspector_folder/cancel"
    fi
    if ! runs "$resident_pid" || [ "$SECONDS" -ge "$answer_due" ]; then
      break
    fi
    pause_for 0.1
  done
  if [ -e "$inspector_folder/answer" ]; then
    inspection=$(<"$inspector_folder/answer")
    cp "$inspector_folder/findings" "$case_dir.inspect"
  else
    # Like a program that Wine could not start, an inspector that is gone
    # is started afresh with the next server (below).
    echo "the inspector gave no answer; it said: $(tail -n 5 \
      "$scratch/wine-services.log")" >"$case_dir.inspect"
    # Where no dialog is expected, none is run again.
    [ "$dialog" != - ] || fail "$name: $(cat "$case_dir.inspect")"
  fi

  local window
  # The inspector saw the dialog (0) or found it other than expected (1).
  if [ -z "$ended_first" ] && [ "$inspection" -le 1 ] && window=$(find_window); then
    if [ "$dialog" = - ]; then
      fail "$name: a dialog appeared"
      closing=Return
    else
      [ -z "$installer" ] || console_window_shown ||
        fail "$name: no console window was shown beside the dialog"
      [ "$inspection" -eq 0 ] ||
        fail "$name: the dialog is not as expected (inspection exit code $inspection)"
      grep -v '^ok ' "$case_dir.inspect" || true
      runs "$program_pid" ||
        fail "$name: the program did not wait for the dialog to close"
    fi
    local closed=$SECONDS
    close_dialog "$window" "$closing"
    if program_ends; then
      ending=" (ended $((SECONDS - closed)) s after $closing)"
    else
      fail "$name: the program still runs after $closing; xdotool said:" \
        "$(cat "$case_dir.close"); the windows shown: $(shown_windows)"
    fi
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
    if runs "$program_pid"; then
      fail "$name: no dialog titled $dialog_title appeared; the windows" \
        "shown: $(shown_windows); the inspector: $(cat "$case_dir.inspect")"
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
    is_failure_report "$report" ||
      fail "$name: standard error: $(od -c "$case_dir.err")" \
        "expected, with any address: $(od -c "$case_dir.report")"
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
  echo "--- $name took $((SECONDS - case_started)) s$ending"
}

# --- Running them -------------------------------------------------------------

# Prints what the prefix reports of itself; ends the run when that is not
# the version asked for, or in a Russian session not the code pages of a
# Russian Windows. Sets $oem_code_page, in which the console shows the
# failure report.
describe_prefix() {
  local description
  description=$(as_tester wine "$helpers/describe_system.exe" | tr -d '\r')
  echo "The prefix ($windows_version${russian:+, Russian}) reports: $description"
  [[ $description =~ ^Windows\ ([0-9]+\.[0-9]+)\.[0-9]+.*,\ ANSI\ code\ page\ ([0-9]+),\ OEM\ code\ page\ ([0-9]+)$ ]] || {
    echo "describe_system.exe wrote '$description'." >&2
    exit 1
  }
  local version=${BASH_REMATCH[1]} ansi_code_page=${BASH_REMATCH[2]}
  oem_code_page=${BASH_REMATCH[3]}
  local expected=${windows_version_numbers[$windows_version]}
  if [ -n "$expected" ] && [ "$version" != "$expected" ]; then
    echo "The prefix reports Windows $version, not $windows_version ($expected)." >&2
    exit 1
  fi
  if [ -n "$russian" ] && [ "$ansi_code_page,$oem_code_page" != 1251,866 ]; then
    echo "A Russian Windows has the code pages 1251 and 866, not $ansi_code_page and $oem_code_page." >&2
    exit 1
  fi
}

# The session's inspector, which serves every case and holds the desktop
# open through each server's life: one program's start in place of one for
# each case, which in an emulator costs more than the inspection.
readonly inspector_folder=$scratch/inspector
mkdir "$inspector_folder"
if [ "$EUID" -eq 0 ]; then chown "$tester_name:" "$inspector_folder"; fi
resident_program=("$helpers/inspect_dialog.exe" --serve
  "$(windows_path "$inspector_folder")")
resident_ready=$inspector_folder/ready

started=$SECONDS
attempt=1
# The session's first program starts in a fresh Wine server, which the
# settings and the cases then share: each start of a server, with Wine's
# services, costs as much as a case in an emulator. That program sets the
# Windows version the prefix reports, unless it is Wine's own, as winecfg
# does.
if [ "$windows_version" = default ]; then
  restart_wine_server
else
  restart_wine_server import_registry '[HKEY_CURRENT_USER\Software\Wine]' \
    "Version=$windows_version"
fi
describe_prefix
# The temporary folder set in the prefix's registry, in the case's folder.
temp_set=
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
