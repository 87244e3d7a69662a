#!/usr/bin/env bash
# End-to-end tests of the real program, each case in a scratch folder of its
# own. Usage: tests/end_to_end.sh PATH_TO_KELVARO
#
# A case's temporary directory is CASE/LocalSet/Temp/, whose last 14
# characters the program cuts, so its configuration folder is
# CASE/Application Data/Microsoft/FS9/. The permission cases run as the
# invoking user or, when that is root, which ignores permission bits, as the
# unprivileged user nobody. The disk-full case mounts a small file system,
# as root or through sudo where sudo asks no password; otherwise it is
# skipped, saying why.
set -uo pipefail

# python3 for the rewrite's model, time for the memory cases, util-linux and
# mount for the disk-full case.
"$(dirname "$0")/../tools/install.sh" python3 time util-linux mount || exit 1
source "$(dirname "$0")/../tools/lib.sh"
program=$(realpath "$1")
scratch=$(mktemp -d /tmp/kelvaro-e2e-XXXXXX)
# The permission cases leave folders their user may not write.
on_exit 'chmod -R u+rwX "$scratch" 2>/dev/null; rm -rf "$scratch"'
chmod 755 "$scratch"
# A copy that nobody may run, whatever the permissions of the build folder,
# and every case started in the scratch folder, which nobody may enter
# whoever owns the checkout.
cp "$program" "$scratch/kelvaro"
program=$scratch/kelvaro
cd "$scratch"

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

# Runs the program for the current case as the invoking user or, with
# "unprivileged" when that is root, as nobody; stdout, stderr and the exit
# code land in the case folder. With "measured", the peak resident memory in
# KiB lands in $rss.
run() {
  local -a as=()
  if [ "${1:-}" = unprivileged ] && [ "$(id -u)" -eq 0 ]; then
    as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  elif [ "${1:-}" = measured ]; then
    as=(/usr/bin/time -f %M -o "$case_dir.rss")
  fi
  TMPDIR=$case_dir/LocalSet/Temp/ "${as[@]}" "$program" \
    >"$case_dir.out" 2>"$case_dir.err" </dev/null
  status=$?
  [ "${1:-}" = measured ] && rss=$(tail -n 1 "$case_dir.rss")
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
no_graphics_message='Модуль Kelvaro.dll не прописан: в файле нет раздела [GRAPHICS]'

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

# How to run a command as root: directly, or through sudo where it asks no
# password; empty, with the reason in $no_root, when neither works.
as_root=()
no_root=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    no_root="not root, and there is no sudo"
  elif sudo -n true 2>/dev/null; then
    as_root=(sudo -n --)
  else
    no_root="not root, and sudo asks for a password"
  fi
fi

skip() {
  echo "SKIP [$case_name]: $*"
  skipped=$((skipped + 1))
  case_failed=2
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
expect_message "$no_graphics_message"
expect_bytes "$folder/FS9.CFG" ''
expect_entries FS9.CFG
end

# The module is registered only before a [GRAPHICS] line. A file that gets no
# module line is still rewritten and replaced, and the run says the module
# was not written; a module line of the file's own keeps the success message.
# Each row: a name, the configuration file's bytes and the bytes it becomes,
# as printf formats, and the message.
nuls=$(printf '\\x00%.0s' {1..16384})
while IFS='|' read -r name input output message; do
  begin "$name"
  mkdir -p "$folder"
  printf "$input" >"$folder/fs9.cfg"
  run
  expect_status 0
  expect_message "${!message}"
  expect_bytes "$folder/fs9.cfg" "$output"
  expect_entries fs9.cfg
  end
done <<EOF
16 KiB of NUL bytes, as a power cut leaves a file on FAT32|$nuls|$nuls\r\n|no_graphics_message
lines ended by CR alone, read as one line|[Main]\rAutoCoord=1\r[GRAPHICS]\rx=1\r|[Main]AutoCoord=1[GRAPHICS]x=1\r\n|no_graphics_message
sections without [GRAPHICS]|[Main]\r\nAutoCoord=1\r\n[SOUND]\r\nx=1\r\n|[Main]\r\nAutoCoord=False\r\n[SOUND]\r\nx=1\r\n|no_graphics_message
the module line without [GRAPHICS]|[OldModules]\r\nKelvaro.dll=1\r\n[SOUND]\r\n|[OldModules]\r\nKelvaro.dll=1\r\n[SOUND]\r\n|success_message
EOF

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

# The permission cases, as a user whom permissions bind. Each row: the case;
# the work file an earlier run left ("-" for none); the mode set and what it
# is set on ("." for the folder); the work file after the run ("-" for
# none). Each ends in the report, with the configuration file as it was.
while IFS='|' read -r name left mode target work; do
  begin "$name"
  mkdir -p "$folder"
  printf "$worked_input" >"$folder/fs9.cfg"
  [ "$left" = - ] || printf "$left" >"$folder/Fs9TMP.cfg"
  [ "$(id -u)" -ne 0 ] || chown -R 65534:65534 "$case_dir"
  chmod "$mode" "$folder/$target"
  run unprivileged
  # What the case took away, given back, so that its files can be read.
  chmod -R u+rwX "$case_dir"
  expect_status 1
  expect_report 'File access denied.'
  expect_bytes "$folder/fs9.cfg" "$worked_input"
  if [ "$work" = - ]; then
    expect_entries fs9.cfg
  else
    expect_bytes "$folder/Fs9TMP.cfg" "$work"
  fi
  end
done <<EOF
an unreadable configuration file|-|000|fs9.cfg|-
a read-only work file|old work\r\n|444|Fs9TMP.cfg|old work\r\n
a folder that may not be written|-|555|.|-
a read-only configuration file is not replaced|-|444|fs9.cfg|$worked_output
EOF

begin "a disk that fills while the work file is written"
if [ -n "$no_root" ]; then
  skip "needs root to mount a small file system: $no_root"
else
  mkdir -p "$case_dir.keep"
  # 27,000 bytes of short lines, which grow by a byte each on the way out:
  # the old and the new file do not both fit in 48 KiB.
  for i in $(seq 1800); do printf 'Key%05d=%05d\n' "$i" "$i"; done \
    >"$case_dir.keep/input"
  "${as_root[@]}" unshare -m bash -c '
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

# --- Hostile input: every byte is content, no line is too long -----------

# Each row: a name, the configuration file's bytes and the bytes it becomes,
# as printf formats. No row holds a [GRAPHICS] line, so none gets the module.
high=$(printf '\\x%02x' {128..255})
while IFS='|' read -r name input output; do
  begin "$name"
  mkdir -p "$folder"
  printf "$input" >"$folder/fs9.cfg"
  run
  expect_status 0
  expect_message "$no_graphics_message"
  expect_bytes "$folder/fs9.cfg" "$output"
  end
done <<EOF
NUL bytes|\x00\nA\x00B\r\nTrueAirspeed\x00\n[GRAPHICS]\x00\n\x00|\x00\r\nA\x00B\r\nTrueAirspeed=False\r\n[GRAPHICS]\x00\r\n\x00\r\n
bytes 0x80 to 0xFF|$high\n[GRAPHICS]$high\nAutoCoord$high\n$high|$high\r\n[GRAPHICS]$high\r\nAutoCoord=False\r\n$high\r\n
nothing but CR bytes|$(printf '\\r%.0s' {1..3000})|\r\n
nothing but LF bytes|$(printf '\\n%.0s' {1..3000})|$(printf '\\r\\n%.0s' {1..3000})
EOF

# The file as the rules say it is rewritten, computed apart from the program:
# a final Ctrl-Z is dropped, the rest is cut at each LF, what follows the
# last LF is one more line, and no CR is content.
model_rewrite() {
  /usr/bin/python3 -c '
import sys
data = sys.stdin.buffer.read()
if data.endswith(b"\x1a"):
    data = data[:-1]
pieces = data.split(b"\n")
if pieces[-1] == b"":
    pieces.pop()
seen, out = False, []
for line in (piece.replace(b"\r", b"") for piece in pieces):
    seen = seen or line == b"Kelvaro.dll=1"
    if line == b"[GRAPHICS]" and not seen:
        out += [b"[OldModules]", b"Kelvaro.dll=1", line]
    elif line.startswith(b"TrueAirspeed"):
        out.append(b"TrueAirspeed=False")
    elif line.startswith(b"AutoCoord"):
        out.append(b"AutoCoord=False")
    elif line.startswith(b"UnlimitedFuel"):
        out.append(b"UnlimitedFuel=False")
    else:
        out.append(line)
sys.stdout.buffer.write(b"".join(line + b"\r\n" for line in out))
'
}

begin "a Ctrl-Z at each position of a short file"
mkdir -p "$folder"
printf 'A\rB\r\n[GRAPHICS]\nAutoCoord=1\r\nC' >"$case_dir.base"
for position in $(seq 0 "$(stat -c %s "$case_dir.base")"); do
  { head -c "$position" "$case_dir.base"
    printf '\x1a'
    tail -c "+$((position + 1))" "$case_dir.base"; } >"$case_dir.input"
  model_rewrite <"$case_dir.input" >"$case_dir.expected"
  cp "$case_dir.input" "$folder/fs9.cfg"
  run
  expect_status 0
  cmp -s "$folder/fs9.cfg" "$case_dir.expected" ||
    fail "Ctrl-Z at $position: $(od -c "$folder/fs9.cfg" | head -3)"
done
end

# Memory grows with the longest line and not with the file: 64 MiB of short
# lines take a few MiB more than a one-line file, a 64 MiB line at least 60
# MiB more (which shows that the measure sees a line's memory).
begin "memory follows the longest line, not the file"
mkdir -p "$folder"
printf 'a=1\n' >"$folder/fs9.cfg"
run measured
expect_status 0
one_line_rss=$rss
yes 'Setting=Value-01' | head -n 4M >"$folder/fs9.cfg"
run measured
expect_status 0
expect_message "$no_graphics_message"
yes $'Setting=Value-01\r' | head -n 4M >"$case_dir.expected"
cmp -s "$case_dir.expected" "$folder/fs9.cfg" ||
  fail "64 MiB of short lines were not rewritten as they should be"
[ $((rss - one_line_rss)) -lt 8192 ] ||
  fail "64 MiB of short lines took $((rss - one_line_rss)) KiB more"
head -c 64M /dev/zero | tr '\0' x >"$folder/fs9.cfg"
run measured
expect_status 0
expect_message "$no_graphics_message"
{ head -c 64M /dev/zero | tr '\0' x; printf '\r\n'; } |
  cmp -s - "$folder/fs9.cfg" || fail "a 64 MiB line was not kept whole"
[ $((rss - one_line_rss)) -ge 61440 ] ||
  fail "a 64 MiB line took only $((rss - one_line_rss)) KiB more"
rm -f "$folder/fs9.cfg" "$case_dir.expected"
end

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
