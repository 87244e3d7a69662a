#!/usr/bin/env bash
# End-to-end tests of the real program, each case in a scratch folder of its
# own. Usage: tests/end_to_end.sh PATH_TO_KELVARO
#
# A case's temporary directory is CASE/LocalSet/Temp/, whose last 14
# characters the program cuts, so its configuration folder is
# CASE/Application Data/Microsoft/FS9/. The permission cases run as the
# unprivileged user nobody, since root ignores permission bits.
set -uo pipefail

program=$(realpath "$1")
scratch=$(mktemp -d /tmp/kelvaro-e2e-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
# A copy that nobody may run, whatever the permissions of the build folder.
cp "$program" "$scratch/kelvaro"
program=$scratch/kelvaro

passed=0
failed=0
skipped=0
case_name=

fail() {
  echo "FAIL [$case_name]: $*"
  failed=$((failed + 1))
  case_failed=1
}

# Starts a case: a fresh case folder with its temporary directory.
begin() {
  case_name=$1
  case_failed=0
  case_dir=$scratch/$(printf '%s' "$case_name" | tr -c 'A-Za-z0-9' _)
  mkdir -p "$case_dir/LocalSet/Temp"
  folder=$case_dir/Application\ Data/Microsoft/FS9
}

end() {
  [ "$case_failed" -eq 0 ] && passed=$((passed + 1))
}

# Runs the program for the current case, as root or, with "nobody", as the
# unprivileged user; stdout, stderr and the exit code land in the case folder.
run() {
  local -a as=()
  if [ "${1:-}" = nobody ]; then
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  TMPDIR=$case_dir/LocalSet/Temp/ "${as[@]}" "$program" \
    >"$case_dir.out" 2>"$case_dir.err" </dev/null
  status=$?
}

expect_status() {
  [ "$status" -eq "$1" ] || fail "exit code $status, expected $1"
}

# Compares a file with the bytes given as a printf format.
expect_bytes() {
  local file=$1 format=$2
  if [ ! -f "$file" ]; then
    fail "missing file $file"
  elif ! cmp -s "$file" <(printf "$format"); then
    fail "unexpected bytes in $file: $(od -c "$file" | head -5)"
  fi
}

expect_no_file() {
  [ ! -e "$1" ] || fail "unexpected $1"
}

# Only these entries are in the configuration folder.
expect_entries() {
  local listing
  listing=$(cd "$folder" && ls -A | paste -sd ' ')
  [ "$listing" = "$*" ] || fail "folder holds '$listing', expected '$*'"
}

# The dialog's stand-in on standard output, with this message.
expect_message() {
  expect_bytes "$case_dir.out" "kelvaro\n$1\nOK\n"
  [ -s "$case_dir.err" ] && fail "standard error: $(cat "$case_dir.err")"
}

success_message='Модуль Kelvaro.dll и настройки прописаны'
missing_message='Модуль Kelvaro.dll и настройки не прописаны: файл не найден'

# The failure report with this message; the location varies from run to run.
expect_report() {
  expect_bytes "$case_dir.out" ''
  if ! sed -E 's/ at [0-9A-F]{8}\./ at LOCATION./' "$case_dir.err" |
    cmp -s - <(printf 'Exception EInOutError in module kelvaro at LOCATION.\r\n%s\r\n\r\n' "$1"); then
    fail "report: $(od -c "$case_dir.err" | head -8)"
  fi
}

worked_input='[A]\r\nTrueAirspeed=1\r\nAutoCoord=1\r\n[GRAPHICS]\r\nx=1\r\n'
worked_output='[A]\r\nTrueAirspeed=False\r\nAutoCoord=False\r\n[OldModules]\r\nKelvaro.dll=1\r\n[GRAPHICS]\r\nx=1\r\n'

# A configuration folder holding the worked example, owned by nobody; any
# further files are given as name and printf format.
prepare_for_nobody() {
  mkdir -p "$folder"
  printf "$worked_input" >"$folder/fs9.cfg"
  [ $# -eq 2 ] && printf "$2" >"$folder/$1"
  chown -R 65534:65534 "$case_dir"
}

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP [$case_name]: needs root to change user or mount"
    skipped=$((skipped + 1))
    case_failed=2
    return 1
  fi
}

# --- Cases ---------------------------------------------------------------

begin "worked example, then a second run"
mkdir -p "$folder"
printf "$worked_input" >"$folder/fs9.cfg"
run
expect_status 0
expect_message "$success_message"
expect_bytes "$folder/fs9.cfg" "$worked_output"
expect_entries fs9.cfg
run
expect_status 0
expect_bytes "$folder/fs9.cfg" "$worked_output"
end

begin "line ends and a final Ctrl-Z"
mkdir -p "$folder"
printf 'a\nb\rc\r\n\x1a\r\nUnlimitedFuel=1\nd\x1a' >"$folder/Fs9.cfg"
run
expect_status 0
expect_bytes "$folder/Fs9.cfg" 'a\r\nbc\r\n\x1a\r\nUnlimitedFuel=False\r\nd\r\n'
end

begin "an empty configuration file"
mkdir -p "$folder"
: >"$folder/FS9.CFG"
run
expect_status 0
expect_bytes "$folder/FS9.CFG" ''
expect_entries FS9.CFG
end

begin "a stale work file is rebuilt"
mkdir -p "$folder"
printf "$worked_input" >"$folder/Fs9.cfg"
head -c 5000 /dev/zero >"$folder/Fs9TMP.cfg"
run
expect_status 0
expect_bytes "$folder/Fs9.cfg" "$worked_output"
expect_entries Fs9.cfg
end

begin "a missing configuration folder"
run
expect_status 0
expect_message "$missing_message"
expect_no_file "$case_dir/Application Data"
end

begin "a missing configuration file"
mkdir -p "$folder"
run
expect_status 0
expect_message "$missing_message"
expect_entries
end

begin "a folder named like the configuration file"
mkdir -p "$folder/Fs9.cfg"
run
expect_status 0
expect_message "$missing_message"
expect_entries Fs9.cfg
end

begin "an unreadable configuration file"
if need_root; then
  prepare_for_nobody
  chmod 000 "$folder/fs9.cfg"
  run nobody
  expect_status 1
  expect_report 'File access denied.'
  expect_bytes "$folder/fs9.cfg" "$worked_input"
  expect_entries fs9.cfg
fi
end

begin "a read-only work file"
if need_root; then
  prepare_for_nobody Fs9TMP.cfg 'old work\r\n'
  chmod 444 "$folder/Fs9TMP.cfg"
  run nobody
  expect_status 1
  expect_report 'File access denied.'
  expect_bytes "$folder/fs9.cfg" "$worked_input"
  expect_bytes "$folder/Fs9TMP.cfg" 'old work\r\n'
fi
end

begin "a folder that may not be written"
if need_root; then
  prepare_for_nobody
  chmod 555 "$folder"
  run nobody
  expect_status 1
  expect_report 'File access denied.'
  expect_bytes "$folder/fs9.cfg" "$worked_input"
  expect_entries fs9.cfg
fi
end

begin "a read-only configuration file is not replaced"
if need_root; then
  prepare_for_nobody
  chmod 444 "$folder/fs9.cfg"
  run nobody
  expect_status 1
  expect_report 'File access denied.'
  expect_bytes "$folder/fs9.cfg" "$worked_input"
  expect_bytes "$folder/Fs9TMP.cfg" "$worked_output"
fi
end

begin "a disk that fills while the work file is written"
if need_root; then
  mkdir -p "$case_dir.keep"
  # 27,000 bytes of short lines, which grow by a byte each on the way out:
  # the old and the new file do not both fit in 48 KiB.
  for i in $(seq 1800); do printf 'Key%05d=%05d\n' "$i" "$i"; done \
    >"$case_dir.keep/input"
  unshare -m bash -c '
    set -e
    case_dir=$1 program=$2
    mount -t tmpfs -o size=48k tmpfs "$case_dir"
    folder=$case_dir/Application\ Data/Microsoft/FS9
    mkdir -p "$case_dir/LocalSet/Temp" "$folder"
    cp "$case_dir.keep/input" "$folder/fs9.cfg"
    set +e
    TMPDIR=$case_dir/LocalSet/Temp/ "$program" >"$case_dir.out" 2>"$case_dir.err" </dev/null
    echo $? >"$case_dir.keep/status"
    cp "$folder/fs9.cfg" "$case_dir.keep/after"
    ls -A "$folder" >"$case_dir.keep/entries"
  ' _ "$case_dir" "$program" || fail "could not set up a small file system"
  status=$(cat "$case_dir.keep/status" 2>/dev/null || echo none)
  expect_status 1
  expect_report 'I/O error 112.'
  cmp -s "$case_dir.keep/input" "$case_dir.keep/after" ||
    fail "the configuration file changed"
  grep -qx 'Fs9TMP.cfg' "$case_dir.keep/entries" ||
    fail "the work file was not left beside it"
fi
end

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
