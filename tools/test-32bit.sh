#!/usr/bin/env bash
# The 32-bit Kelvaro.exe, the program users of Windows 2000, XP and Server
# 2003 run, under 32-bit Wine. This machine's kernel runs no 32-bit code, so
# a guest Linux in qemu (software emulation) runs it, on the pinned Debian 12
# guest root (tools/pinned-root.sh): Debian 12's kernel, which runs 32-bit
# code, with 64-bit and 32-bit Wine installed there, never on this machine,
# and a disk image of its own taking its writes. The guest is the same
# whatever release the host runs.
#
# Takes the release that the release test (tests/release_test.sh) kept in
# build-test-release/ when it is of the checkout's commit and the checkout
# holds no change; otherwise builds one there (tools/release.sh --into),
# never touching dist/ or build-release-*. Tests the Kelvaro.exe its ZIP
# ships, checked against the ZIP's SHA256SUMS, with the Wine suite
# (tests/windows/run.sh): every case in a 32-bit prefix, as on 32-bit
# Windows, its cases shared out among sessions that run at once; beside
# them, a few in a 64-bit (WoW64) prefix, as on 64-bit Windows, the Russian
# cases in a Russian 32-bit prefix, and the installer's cases, with an
# add-on installer made here around that Kelvaro.exe, in a 32-bit prefix
# reporting Windows 2000. The 32-bit prefixes report Windows XP otherwise,
# the WoW64 prefix XP x64. The guest boots once for all of them. Exits with
# the suite's result; a guest that does not boot, hangs or loses the result
# fails the run, and so does an architecture or i386 package that the run
# added to this machine.
#
# Making a prefix takes minutes under emulation. A run that passes keeps
# the prefixes it made, as they were made, beside the guest root (in
# guest-bookworm.prefixes), for the runs after it with the same Wine
# packages and the same session script, which unpack them instead.
#
# Usage: tools/test-32bit.sh [PATTERN]
# With a pattern (an extended regular expression), runs only the cases whose
# names match it, in every prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

# The cases of the suite that also run in a 64-bit prefix: a rewrite whose
# replace waits out a held file, and a failure.
readonly wow64_cases=(success-briefly-held read-only-config)
# Emulation makes Wine several times slower than this machine: every time
# limit of the suite is multiplied by this.
readonly guest_time_scale=5
# The longest the guest may run, boot to power-off, in seconds.
readonly guest_time_limit=2400
# The release under test and its Windows builds; the helpers the suite runs
# are those of its 32-bit build.
readonly releases=build-test-release build=build-test-release/build-win32

# Three lanes of sessions run at once, each session with a prefix and an X
# display of its own: a case spends most of its time in one Wine process or
# another, each on one of the guest's two processors, so that three keep
# them busy. The 32-bit prefix's plain cases are shared out among the
# lanes, each lane's share coming with one other session: the Russian
# session after the first lane's share, the installer's after the second's,
# and the WoW64 session before the third's. The first two lanes wait for
# the 32-bit prefix, which one of them makes; the third lane makes the
# WoW64 prefix at once, at a lower priority: the making of a prefix keeps
# only about one of the two processors busy, and the 32-bit one, which the
# other lanes wait for, took 63 to 65 s beside it instead of 58 alone.
readonly shards=3

# In the guest: the sessions at once, each line of their output marked with
# the prefix it comes from and the seconds since the sessions started; fails
# when any fails.
if [ "${1:-}" = --in-guest ]; then
  program=$2 installer=$3 pattern=$4
  export KELVARO_TIME_SCALE=$guest_time_scale
  started=$SECONDS
  # The sessions of an architecture make its prefix once, in the first of
  # them: making one costs minutes under emulation, copying it seconds.
  prefixes=$(mktemp -d /tmp/kelvaro-prefixes.XXXXXX)
  failed=$(mktemp /tmp/kelvaro-failed.XXXXXX)
  # The prefixes earlier runs kept, in the folder boot.sh shares, named by
  # what makes them: the Wine packages and the session script. This run's
  # archives have a name of their own until every case has passed.
  kept=/run/keep
  key=$({
    dpkg-query -W -f '${Package}:${Architecture} ${Version}\n' 'wine*' \
      'libwine*' fonts-wine
    cat tests/windows/wine_session.sh
  } | sha256sum | cut -c1-16)
  # Random, not the process number: guests that share the folder, from
  # stages run at once, number their processes alike.
  archive_suffix=.$(mktemp -u XXXXXXXXXX).unfinished
  on_exit "rm -rf '$prefixes' '$failed' '$kept'/prefix-*-$key.tar$archive_suffix"
  for architecture in win32 win64; do
    if [ -f "$kept/prefix-$architecture-$key.tar" ]; then
      ln -s "$kept/prefix-$architecture-$key.tar" "$prefixes/$architecture.tar"
    fi
  done
  # Runs the suite with the given options on the cases that match the
  # pattern given, if any, its lines marked with the label and the time; a
  # session that fails is written down.
  session() {
    local label=$1 chosen=$2 status=0
    shift 2
    [ -n "$chosen" ] && [ -n "$(cases_of "$@" "$chosen")" ] || return 0
    tests/windows/run.sh --build "$build" --exe "$program" \
      --share-prefixes "$prefixes" --overlays "$@" "$chosen" 2>&1 |
      while IFS= read -r line; do
        printf '[%s, %d s] %s\n' "$label" $((SECONDS - started)) "$line"
      done || status=$?
    [ "$status" -eq 0 ] || echo "$label" >>"$failed"
  }
  # The names of the cases a session with the given options and pattern
  # would run.
  cases_of() {
    tests/windows/run.sh --build "$build" --exe "$program" --list "$@"
  }
  # Those of the named cases that match the pattern, as a pattern; nothing
  # when none does.
  of() {
    local name
    local -a chosen=()
    for name in "$@"; do
      if [[ $name =~ $pattern ]]; then chosen+=("$name"); fi
    done
    [ ${#chosen[@]} -eq 0 ] || echo "^($(IFS='|' && echo "${chosen[*]}"))\$"
  }
  if [ -z "$(cases_of "$pattern")$(cases_of --russian "$pattern")$(cases_of --installer "$installer" "$pattern")" ]; then
    echo "No case's name matches '$pattern'."
    exit 2
  fi
  # Archives the prefix of the given architecture for the next runs once a
  # session has made it, beside the cases, where archiving both at the end
  # held up the run's end by 11 to 17 s; nothing when the sessions end
  # without making one.
  sessions_ended=$prefixes/sessions-ended
  archive_when_made() {
    local architecture=$1 ended='' step
    while :; do
      [ ! -e "$sessions_ended" ] || ended=1
      [ ! -d "$prefixes/$architecture" ] || break
      [ -z "$ended" ] || return 0
      pause_for 1
    done
    step=$SECONDS
    tar -b "$prefix_archive_blocks" -C "$prefixes/$architecture" \
      -cf "$kept/prefix-$architecture-$key.tar$archive_suffix" .
    printf '[keeping, %d s] Archived the %s prefix in %d s\n' \
      $((SECONDS - started)) "$architecture" $((SECONDS - step))
  }
  archivers=()
  for architecture in win32 win64; do
    [ -d "$kept" ] && [ ! -e "$prefixes/$architecture.tar" ] || continue
    archive_when_made "$architecture" &
    archivers+=($!)
  done
  {
    session "win32 1/$shards" "$pattern" --shard "1/$shards"
    session "win32 russian" "$pattern" --russian
  } &
  lanes=($!)
  {
    session "win32 2/$shards" "$pattern" --shard "2/$shards"
    session "win32 installer" "$pattern" --installer "$installer" --windows win2k
  } &
  lanes+=($!)
  {
    renice -n 10 -p "$BASHPID" >/dev/null
    session wow64 "$(of "${wow64_cases[@]}")" --wow64
    session "win32 3/$shards" "$pattern" --shard "3/$shards"
  } &
  lanes+=($!)
  wait "${lanes[@]}"
  : >"$sessions_ended"
  archive_status=0
  for process in ${archivers[@]+"${archivers[@]}"}; do
    wait "$process" || archive_status=$?
  done
  if [ -s "$failed" ]; then
    sed 's/^/=== Failed in the session of: /' "$failed"
    # A process the guest's kernel ended (out of memory, a crash) shows
    # only here.
    echo "=== The guest kernel's last messages:"
    dmesg 2>&1 | tail -n 20
    exit 1
  fi
  # The prefixes this run made, with every case passed, kept for the next
  # runs in place of those of other packages or scripts.
  [ "$archive_status" -eq 0 ] || {
    echo "Archiving a prefix for the next runs failed (exit code $archive_status)." >&2
    exit 1
  }
  for architecture in win32 win64; do
    archive=$kept/prefix-$architecture-$key.tar
    [ -f "$archive$archive_suffix" ] || continue
    rm -f "$kept/prefix-$architecture"-*.tar
    mv "$archive$archive_suffix" "$archive"
    echo "Kept the $architecture prefix for the next runs"
  done
  exit 0
fi

readonly pattern=${1:-.}
started=$SECONDS
foreign_before=$(foreign_state)
readonly foreign_before
# The emulator and what boot.sh makes the guest's start from; the release
# ZIP is unpacked here.
tools/install.sh qemu-system-x86 busybox-static e2fsprogs cpio unzip
echo "Installs took $((SECONDS - started)) s"
step=$SECONDS
tools/pinned-root.sh prepare guest
echo "The guest root took $((SECONDS - step)) s"

# The program under test is the one the release ships, byte for byte: the
# release the release test kept when it is of this commit and the checkout
# holds no change, else one made now.
step=$SECONDS
zip=
if [ -z "$(git status --porcelain)" ] &&
  grep -qsx "Commit: $(git rev-parse HEAD)" "$releases"/*.buildinfo.txt; then
  zip=$releases/$(sed -n 's/^Kelvaro .* for Windows: //p' "$releases"/*.buildinfo.txt)
fi
if [ -n "$zip" ] && [ -f "$zip" ]; then
  echo "Testing the release the release test made of this commit: $zip"
else
  release_output=$(tools/release.sh --into "$releases") || {
    printf '%s\n' "$release_output"
    exit 1
  }
  printf '%s\n' "$release_output"
  zip=$(sed -n 's/^Release: //p' <<<"$release_output")
fi
release=$releases/shipped
rm -rf "$release"
unzip -q "$zip" Kelvaro.exe SHA256SUMS -d "$release"
(cd "$release" && grep ' Kelvaro.exe$' SHA256SUMS | sha256sum --quiet -c) || {
  echo "The Kelvaro.exe unpacked from $zip is not the one its SHA256SUMS names." >&2
  exit 1
}
echo "The release took $((SECONDS - step)) s; testing its Kelvaro.exe," \
  "$(sha256sum <"$release/Kelvaro.exe" | cut -d' ' -f1)"
tests/windows/make_installer.sh "$release/Kelvaro.exe" "$release/KelvaroSetup.exe"

# The guest's files are root's, and qemu reads them as root: as another user,
# the boot runs with sudo, which passes TMPDIR on.
step=$SECONDS
status=0
guest_root=$(tools/pinned-root.sh path guest)
as_root -- mkdir -p "$guest_root.prefixes"
as_root -- tools/guest/boot.sh --root "$guest_root" --keep "$guest_root.prefixes" \
  --timeout "$guest_time_limit" --workdir "$PWD" -- \
  bash tools/test-32bit.sh --in-guest "$release/Kelvaro.exe" \
  "$release/KelvaroSetup.exe" "$pattern" ||
  status=$?
echo "The guest took $((SECONDS - step)) s; tools/test-32bit.sh $((SECONDS - started)) s"

# The 32-bit Wine stayed in the guest root: the run added no architecture
# and no i386 package to the machine.
added=$(comm -13 <(printf '%s\n' "$foreign_before") <(foreign_state))
if [ -n "$added" ]; then
  echo "This run added to the machine what belongs in the guest root only:" >&2
  sed 's/^/  /' <<<"$added" >&2
  exit 1
fi
exit "$status"
