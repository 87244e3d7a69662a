#!/usr/bin/env bash
# The project's commands as a developer runs them on a Debian 13 workstation
# of their own, which is not a fresh machine, and what they must leave as it
# was. In a new minimal Debian 13 root (tools/fresh-root.sh) set up as such a
# workstation:
#
#   - the i386 architecture with an i386 package (libc6:i386), as Steam or a
#     cross-compiler leave it, and no Wine yet: the project's commands
#     install it, and must not bring wine32:i386 with it, which beside
#     wine64 breaks 64-bit Wine on a kernel that runs no 32-bit code;
#   - a user, kelvarodev, with a home only they may enter (0700) and sudo
#     that asks no password (NOPASSWD: the scripts run without a terminal);
#   - TMPDIR and KELVARO_ROOTS exported, to folders in their home;
#   - its host name in /etc/hosts and /tmp/.X11-unix, as Debian's installer
#     and a workstation's X leave them;
#   - once the commands have installed Wine, their own Wine: WINEPREFIX
#     exported, a prefix made and its wineserver kept running (Debian 13's
#     Wine aborts whenever TMPDIR is set, so they run their Wine without it).
#
# That user runs, in a clone of the commit in their home: the demo, the
# end-to-end tests (which must skip nothing), tools/install.sh while another
# process holds apt's package lists' lock, a signed release, the Windows
# build (which installs Wine) and a case of its test program, another with
# their own Wine running, a Wine session whose Xvfb cannot start and one
# interrupted while it makes its prefix, a pinned root's making
# interrupted, a case of the 32-bit suite under 32-bit Wine, which makes
# its own release, and one interrupted; tools/fresh-root.sh must refuse
# where there is no room for a root. Then tools/test.sh, interrupted while
# its 64-bit and 32-bit stages run Wine cases at once. Before all that, the
# check's own inner half, run where the fresh root's mark is hidden, must
# refuse and change nothing.
#
# It checks that their wineserver still runs, that their architecture and
# i386 package are still there and no i386 package came, that nothing of the
# run is left anywhere in their TMPDIR or /tmp, no process of it still
# runs and no mount of it remains, that their signed release and its build
# folders are as they made them, that the pinned roots are where KELVARO_ROOTS says and nowhere else,
# and that no path of theirs is in a root. Exits non-zero, naming the step
# or check, when any fails; prints how long each step took.
#
# Usage: tools/check-developer-machine.sh [--part commands|concurrent-run]
# Runs every step in one fresh root; with --part, after making the
# workstation, only the developer's commands, or only the concurrent run of
# tools/test.sh interrupted, then the checks of the machine afterwards:
# .ci/run runs the two parts at once, each in a fresh root of its own.
# Needs root or sudo, like tools/fresh-root.sh, whose KELVARO_APT_CACHE it
# honours (and hands to the developer, so that their pinned roots take
# their packages from there too), and whose KELVARO_SHARED_ROOTS become the
# developer's pinned roots, as if they had made them before. Needs the
# fresh root's disk, and where the kernel runs no 32-bit code 6 GiB of
# memory for the emulated guest (docs/testing.md has its time). Its inner
# half (--inside) runs only in the root that its first half has
# tools/fresh-root.sh make.
set -euo pipefail
cd "$(dirname "$0")/.."

part=all
if [ "${1:-}" = --part ] && [[ ${2:-} == @(commands|concurrent-run) ]]; then
  part=$2
  shift 2
fi
if [ "${1:-}" != --inside ]; then
  [ $# -eq 0 ] || {
    sed -n '/^# Usage:/p' "$0" | sed 's/^# //' >&2
    exit 2
  }
  one_part=()
  [ "$part" = all ] || one_part=(--part "$part")
  exec tools/fresh-root.sh --release trixie -- \
    bash tools/check-developer-machine.sh ${one_part[@]+"${one_part[@]}"} --inside
fi
# shellcheck source=tools/lib.sh
source tools/lib.sh
# What follows creates a user with sudo and adds an architecture: nowhere
# but in the root made for it.
require_fresh_root

readonly developer=kelvarodev
readonly home=/home/$developer
readonly checkout=$home/src/kelvaro
readonly own_tmp=$home/tmp
readonly own_roots=$home/.cache/kelvaro-roots
readonly own_prefix=$home/.wine
readonly keys=$home/keys
# The first case of the Windows test program, the one run beside their own
# Wine, and one of the 32-bit suite (CTest patterns).
readonly first_wine_case='[/.]success_click$'
readonly wine_case='[/.]missing_click$'
readonly guest_case='[/.]missing_click$'
# How long another process holds apt's package lists' lock, in seconds.
readonly lock_held=15

# The developer's own wineservers, which the commands' part starts.
own_servers=()
started=$SECONDS
step_started=$SECONDS
current_step=
# Starts a step: its name, shown now and in a failure's message.
begin() {
  current_step=$1
  step_started=$SECONDS
  echo "=== check-developer-machine: $current_step"
}
done_step() {
  echo "=== check-developer-machine: $current_step took $((SECONDS - step_started)) s"
}
failed() {
  echo "=== check-developer-machine: FAILED: $current_step: $*" >&2
  # In the form of a step's time, so that CI's table shows the failed one.
  echo "=== check-developer-machine: $current_step (failed) took $((SECONDS - step_started)) s"
  exit 1
}
trap 'failed "exit code $? (its output is above)"' ERR

# Runs a shell line as the developer, in a login shell (their profile, their
# variables) in the checkout, without standard input.
as_developer() {
  runuser -l "$developer" -c "cd $checkout && $1" </dev/null
}

# Starts a shell line as the developer in the background, in a session of
# its own whose number, given first, is written to the log: as Ctrl-C in a
# terminal does, interrupt() then signals that session's process group.
# runuser itself, which would end its command two seconds after a signal of
# its own, stays outside.
start_interruptible() {
  local line=$1 log=$2
  runuser -l "$developer" -c "cd $checkout && echo \"session \$\$\" &&
    exec env --default-signal=INT $line" </dev/null >"$log" 2>&1 &
  session=$!
}
interrupt() {
  kill -INT -- "-$(sed -n 's/^session //p' "$1")"
  local status=0
  wait "$session" || status=$?
  [ "$status" -ne 0 ] || failed "the interrupted command exited 0: $(cat "$1")"
}
# Waits up to a minute, or the seconds given, for a line matching a
# pattern in a log, which may not be there yet; given a process, fails as
# soon as it has ended without the line.
wait_for_line() {
  for _ in $(seq $((${3:-60} * 10))); do
    grep -qs "$1" "$2" && return 0
    [ -z "${4:-}" ] || kill -0 "$4" 2>/dev/null ||
      failed "the command ended before a line '$1' came in $2: $(tail -n 30 "$2" 2>&1)"
    sleep 0.1
  done
  failed "no line '$1' came: $(cat "$2" 2>&1)"
}

# Every process but this shell and those it has started (the listing's own
# among them), as "PID UID NAME", zombies left out: what a run leaves
# running has outlived its parent and hangs from the namespace's first
# process.
running_processes() {
  local status pid key value _ name state uid parent ancestor
  local -A parents=() names=()
  for status in /proc/[0-9]*/status; do
    pid=${status#/proc/}
    pid=${pid%/status}
    name='' state='' uid='' parent=''
    while read -r key value _; do
      case $key in
        Name:) name=$value ;;
        State:) state=$value ;;
        Uid:) uid=$value ;;
        PPid:) parent=$value ;;
      esac
    done 2>/dev/null <"$status" || continue
    parents[$pid]=$parent
    [ "$state" = Z ] || names[$pid]="$uid $name"
  done
  local -a lines=()
  for pid in "${!names[@]}"; do
    ancestor=$pid
    while [ -n "$ancestor" ] && [ "$ancestor" != 0 ] && [ "$ancestor" != "$$" ]; do
      ancestor=${parents[$ancestor]:-}
    done
    [ "$ancestor" = "$$" ] || lines+=("$pid ${names[$pid]}")
  done
  printf '%s\n' "${lines[@]}" | LC_ALL=C sort
}

# The process IDs of the developer's running Wine servers.
developer_wineservers() {
  running_processes | while read -r pid uid name; do
    [[ $name != wineserver* ]] || [ "$uid" != "$developer_uid" ] || echo "$pid"
  done
}

# Every file, folder and link below /tmp and the developer's TMPDIR.
scratch_entries() {
  find /tmp "$own_tmp" -mindepth 1 | LC_ALL=C sort
}

# Every mount point this root sees.
mount_points() {
  findmnt -ln -o TARGET | LC_ALL=C sort
}

# What the run must not have added since the state was taken: processes
# (those still ending get a few seconds), entries in the scratch folders
# and mounts; what went from there is a fault too.
take_state() {
  processes_before=$(running_processes)
  entries_before=$(scratch_entries)
  mounts_before=$(mount_points)
}
compare_state() {
  local added
  local now
  for _ in $(seq 30); do
    now=$(running_processes)
    added=$(comm -13 <(echo "$processes_before") <(echo "$now"))
    [ -n "$added" ] || break
    sleep 0.5
  done
  [ -z "$added" ] || failed "processes the run left running (PID UID NAME): $added"
  local entries_after
  entries_after=$(scratch_entries)
  [ "$entries_after" = "$entries_before" ] ||
    failed "left in /tmp or $own_tmp (>) or gone from there (<):" \
      "$(diff <(echo "$entries_before") <(echo "$entries_after"))"
  local mounts_after
  mounts_after=$(mount_points)
  [ "$mounts_after" = "$mounts_before" ] ||
    failed "mounts the run left (>) or removed (<):" \
      "$(diff <(echo "$mounts_before") <(echo "$mounts_after"))"
}

# The digests of the developer's release and its build folders' programs.
# A refused release leaves dist/ without a file of it.
own_release() {
  (cd "$checkout" && shopt -s nullglob &&
    sha256sum dist/* build-release-win*/Kelvaro*.exe)
}

# What the inner half touches first: the developer's account and sudo, the
# architectures, the host names; each as it is, or what says it is missing.
system_state() {
  local command
  for command in "id $developer" "ls -la /etc/sudoers.d" \
    "dpkg --print-foreign-architectures" "sha256sum /etc/hosts /etc/passwd /etc/group"; do
    $command 2>&1 || true
  done
}

# --- The check's own guard --------------------------------------------------------

begin "the inner half where the fresh root's mark is hidden"
before=$(system_state)
status=0
# In a mount namespace of its own, the mark's folder is an empty one.
# shellcheck disable=SC2016 # expanded by the inner shell
output=$(unshare --mount bash -c 'mount -t tmpfs -o mode=755 hidden "$1" &&
  exec bash tools/check-developer-machine.sh --inside' _ "${fresh_root_marker%/*}" 2>&1) ||
  status=$?
[ "$status" -eq 2 ] && grep -q 'runs only in a root that tools/fresh-root.sh made' <<<"$output" ||
  failed "exit code $status, expected a refusal (2): $output"
[ "$(system_state)" = "$before" ] ||
  failed "the refused run changed the system: $(diff <(echo "$before") <(system_state))"
echo "Refused: $output"
done_step

# --- The workstation -----------------------------------------------------------

begin "making the workstation"
# With tools/install.sh, which waits for another apt: under CI the package
# cache is shared with the tests' fresh root, whose apt may hold its lock.
# python3 holds a lock below as apt takes it (fcntl).
tools/install.sh sudo openssl python3 >/dev/null
dpkg --add-architecture i386
tools/install.sh libc6:i386 >/dev/null
useradd --create-home --shell /bin/bash "$developer"
developer_uid=$(id -u "$developer")
readonly developer_uid
chmod 700 "$home"
echo "$developer ALL=(ALL) NOPASSWD: ALL" >"/etc/sudoers.d/$developer"
chmod 440 "/etc/sudoers.d/$developer"
# The host name in /etc/hosts, as Debian's installer writes it (sudo looks
# it up), and /tmp/.X11-unix as a workstation's X leaves it.
echo "127.0.1.1 $(hostname)" >>/etc/hosts
mkdir -p /tmp/.X11-unix
chmod 1777 /tmp/.X11-unix
{
  echo "export TMPDIR=$own_tmp"
  echo "export KELVARO_ROOTS=$own_roots"
  [ -z "${KELVARO_APT_CACHE:-}" ] || echo "export KELVARO_APT_CACHE=$KELVARO_APT_CACHE"
} >>"$home/.profile"
runuser -u "$developer" -- mkdir -p "$own_tmp" "$keys" "$(dirname "$checkout")" "$own_roots"
# Under CI, the pinned roots that the first fresh root made, in their
# folder: as if they had run the tests before. Their commands must keep
# them there and make none anywhere else.
if [ -n "${KELVARO_ROOTS:-}" ]; then
  mount --bind "$KELVARO_ROOTS" "$own_roots"
  echo "The pinned roots of $KELVARO_ROOTS, in $own_roots"
fi
git -c init.defaultBranch=main clone -q --no-checkout "$PWD" "$checkout"
git -C "$checkout" checkout -q --detach "$(git rev-parse HEAD)"
chown -R "$developer:" "$checkout"
foreign_before=$(foreign_state)
readonly foreign_before
take_state
echo "$(dpkg-query -W -f='${Package}:${Architecture} ${Version}' libc6:i386), no Wine"
done_step

# The developer's commands, one after the other, and their checks: all but
# the concurrent run, which the part "concurrent-run" holds.
if [ "$part" != concurrent-run ]; then
  # --- Their commands --------------------------------------------------------------

  begin "the demo"
  as_developer 'bash tools/demo.sh'
  done_step

  begin "the end-to-end tests"
  output=$(as_developer 'bash tests/end_to_end.sh build/kelvaro' 2>&1) ||
    failed "$(printf '%s\n' "$output" | tail -n 20)"
  printf '%s\n' "$output" | tail -n 1
  ! grep -q '^SKIP' <<<"$output" || failed "cases skipped: $(grep '^SKIP' <<<"$output")"
  done_step

  begin "tools/install.sh while another process holds the package lists' lock"
  held_since=$SECONDS
  # shellcheck disable=SC2016 # expanded by python3's shell
  python3 -c 'import fcntl, sys, time
lock = open("/var/lib/apt/lists/lock", "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(int(sys.argv[1]))' "$lock_held" >/root/lock-holder.log &
  holder=$!
  wait_for_line '^held' /root/lock-holder.log
  output=$(as_developer 'bash tools/install.sh hello' 2>&1) ||
    failed "it did not wait: $output"
  wait "$holder"
  grep -q '^Waiting up to .* for another apt: Could not get lock /var/lib/apt/lists/lock' <<<"$output" &&
    [ $((SECONDS - held_since)) -ge "$lock_held" ] && dpkg-query -W hello >/dev/null ||
    failed "it did not say it waited, or did not install: $output"
  grep '^Waiting' <<<"$output"
  rm -f /root/lock-holder.log
  done_step

  begin "a signed release"
  as_developer 'cd ~/keys &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kelvaro check" \
      -addext extendedKeyUsage=codeSigning -keyout key.pem -out certificate.pem 2>/dev/null &&
    openssl pkcs12 -export -inkey key.pem -in certificate.pem -out signing.pfx \
      -passout pass:throwaway'
  status=0
  as_developer "KELVARO_SIGN_PFX=$keys/signing.pfx KELVARO_SIGN_PASSWORD=throwaway \
    bash tools/release.sh" || status=$?
  # A version recorded with programs that Debian's newer compilers no longer
  # make is refused, as it must be (exit code 3): the developer did not
  # cause that, and the rest of the check still holds.
  case $status in
    0)
      grep -qx 'Signed: yes, with osslsigncode' "$checkout"/dist/*.buildinfo.txt ||
        failed "the build-info does not say the release is signed"
      ;;
    3) echo "=== check-developer-machine: the release was refused since the toolchain changed (its line is above); its signature goes unchecked" ;;
    *) failed "the release failed with exit code $status (its output is above)" ;;
  esac
  release_before=$(own_release)
  readonly release_before
  done_step

  begin "the Windows build, which installs Wine, and a case of its test program"
  as_developer "bash tools/build-windows.sh &&
    ctest --test-dir build-win64 --output-on-failure -R '$first_wine_case'"
  dpkg-query -W -f='${Status}' wine64 | grep -q 'install ok installed' ||
    failed "wine64 is not installed"
  foreign_after=$(foreign_state)
  [ "$foreign_after" = "$foreign_before" ] ||
    failed "installing Wine changed the architectures or i386 packages:" \
      "$(diff <(echo "$foreign_before") <(echo "$foreign_after"))"
  compare_state
  done_step

  begin "their own Wine"
  {
    echo "export WINEPREFIX=$own_prefix"
    echo "export WINEDEBUG=-all"
  } >>"$home/.profile"
  as_developer 'env -u TMPDIR wineboot -i >/dev/null 2>&1 &&
    env -u TMPDIR wineserver -w && env -u TMPDIR setsid -f wineserver -f -p'
  sleep 1
  mapfile -t own_servers < <(developer_wineservers)
  [ ${#own_servers[@]} -eq 1 ] ||
    failed "the developer's wineserver: found '${own_servers[*]}', expected one"
  readonly own_servers
  take_state
  echo "The developer's wineserver: process ${own_servers[0]}"
  done_step

  begin "a case of the Windows test program beside their own Wine"
  as_developer "ctest --test-dir build-win64 --output-on-failure -R '$wine_case'"
  done_step

  begin "a Wine session whose Xvfb cannot start"
  # Xvfb finds no place for its socket when /tmp/.X11-unix is not writable:
  # in a mount namespace of its own, so the machine's stays as it is.
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  output=$(unshare --mount bash -c '
    mount -t tmpfs -o mode=755 no-sockets /tmp/.X11-unix &&
    exec runuser -l "$1" -c "cd $2 && ctest --test-dir build-win64 --output-on-failure -R \"$3\"" \
      </dev/null' _ "$developer" "$checkout" "$wine_case" 2>&1) || status=$?
  [ "$status" -ne 0 ] && grep -q '^Xvfb did not start' <<<"$output" ||
    failed "exit code $status, expected a failure: $output"
  done_step

  begin "a Wine session interrupted while it makes its prefix"
  # The prefix the earlier steps made is kept in the build; without it, the
  # prefix's fixture makes one anew.
  as_developer "rm -rf build-win64/wine-prefixes"
  log=$(mktemp /root/interrupted.XXXXXX)
  start_interruptible "ctest --test-dir build-win64 -V -R '$wine_case'" "$log"
  wait_for_line 'Making a win64 Wine prefix' "$log"
  interrupt "$log"
  rm -f "$log"
  done_step

  begin "a pinned root's making interrupted"
  # A copy of their toolchain root whose mark no longer matches its
  # definition, so that prepare makes it anew: interrupted while mmdebstrap
  # works, it must leave no partial root, and the root it was replacing must
  # still run commands.
  # The copy's files are links to the root's, in the same file system.
  interrupted_roots=$own_roots/interrupted
  mkdir "$interrupted_roots"
  cp -al "$own_roots/toolchain-bookworm" "$interrupted_roots/"
  {
    cat "$own_roots/toolchain-bookworm.stamp"
    echo "a definition of long ago"
  } >"$interrupted_roots/toolchain-bookworm.stamp"
  chown "$developer:" "$interrupted_roots"
  log=$(mktemp /root/interrupted.XXXXXX)
  start_interruptible "env KELVARO_ROOTS=$interrupted_roots bash tools/pinned-root.sh prepare toolchain" "$log"
  wait_for_line '^I: downloading packages' "$log"
  interrupt "$log"
  leftovers=$(find "$interrupted_roots" -mindepth 1 -maxdepth 1 ! -name toolchain-bookworm \
    ! -name toolchain-bookworm.stamp ! -name toolchain.lock)
  [ -z "$leftovers" ] || failed "left after the interruption: $leftovers"
  as_developer "KELVARO_ROOTS=$interrupted_roots tools/pinned-root.sh run toolchain -- \
    x86_64-w64-mingw32-g++ --version" >/dev/null ||
    failed "the root it was replacing no longer runs a command: $(cat "$log")"
  rm -rf "$interrupted_roots" "$log"
  done_step

  begin "a case of the 32-bit suite"
  as_developer "bash tools/test-32bit.sh '$guest_case'"
  [ "$(own_release)" = "$release_before" ] ||
    failed "the developer's release or its build folders changed:" \
      "$(diff <(echo "$release_before") <(own_release))"
  done_step

  begin "the 32-bit suite interrupted"
  # Ctrl-C while a case runs in the guest root: the job's namespace, its
  # processes and its scratch folder in their TMPDIR must go with it.
  log=$(mktemp /root/interrupted.XXXXXX)
  start_interruptible "bash tools/test-32bit.sh '$guest_case'" "$log"
  wait_for_line 'Start .*: windows\.missing_click$' "$log"
  interrupt "$log"
  rm -f "$log"
  sleep 1
  left=$(find "$own_tmp" -maxdepth 1 -name 'kelvaro-guest-*'; pgrep -af -- --in-guest || true)
  [ -z "$left" ] || failed "left after the interruption: $left"
  done_step

  begin "a fresh root where neither TMPDIR nor /var/tmp has room"
  # Both folders small file systems in memory, in a mount namespace of its
  # own: the script must say so and make nothing.
  status=0
  # shellcheck disable=SC2016 # expanded by the inner shell
  output=$(unshare --mount bash -c 'mkdir -p /mnt/small-tmpdir &&
    mount -t tmpfs -o size=1m small /mnt/small-tmpdir &&
    mount -t tmpfs -o size=1m small /var/tmp &&
    TMPDIR=/mnt/small-tmpdir tools/fresh-root.sh -- true' 2>&1) || status=$?
  [ "$status" -eq 1 ] && grep -q 'no room for the root; nothing was made' <<<"$output" ||
    failed "exit code $status, expected a refusal (1): $output"
  rmdir /mnt/small-tmpdir
  grep -m 1 'set TMPDIR' <<<"$output"
  done_step
fi

# --- A concurrent run ------------------------------------------------------------

if [ "$part" != commands ]; then
  begin "tools/test.sh interrupted while its stages run at once"
  # Ctrl-C once the 64-bit stage and the 32-bit stage (with the stages they
  # need) both run a Wine case: every stage's processes, mounts and scratch
  # folders must go with the run.
  log=$(mktemp /root/interrupted.XXXXXX)
  start_interruptible "bash tools/test.sh -R '^(windows64|windows32)\$'" "$log"
  for stage in windows64 windows32; do
    wait_for_line 'Start .*: windows\.[a-z0-9_]*click$' \
      "$checkout/build-stages/logs/$stage.log" 300 "$session"
  done
  interrupt "$log"
  rm -f "$log"
  # A stage that did not end in its grace period was killed, and says so.
  grep -H 'still ran' "$checkout"/build-stages/logs/*.log || true
  left=$(pgrep -af -- '--in-guest|tools/stage\.sh' || true)
  [ -z "$left" ] || failed "left after the interruption: $left"
  compare_state
  done_step
fi

# --- What must be as it was ------------------------------------------------------

begin "the developer's machine afterwards"
for pid in ${own_servers[@]+"${own_servers[@]}"}; do
  developer_wineservers | grep -qx "$pid" ||
    failed "the developer's wineserver (process $pid) no longer runs"
done
foreign_after=$(foreign_state)
[ "$foreign_after" = "$foreign_before" ] ||
  failed "the architectures and i386 packages changed: $(diff <(echo "$foreign_before") <(echo "$foreign_after"))"
compare_state
for name in toolchain guest; do
  root=$own_roots/$name-bookworm
  [ -f "$root.stamp" ] && [ -x "$root/bin/bash" ] ||
    failed "no $name root in $own_roots, where KELVARO_ROOTS says"
  # mmdebstrap makes /home empty; the developer's paths all lie in theirs.
  [ -z "$(ls -A "$root/home")" ] ||
    failed "the $name root holds paths of the developer's: $(find "$root/home" | head)"
done
[ ! -e /var/cache/kelvaro/roots ] ||
  failed "roots were made in /var/cache/kelvaro/roots, not in KELVARO_ROOTS"
done_step
echo "=== check-developer-machine: every step and check passed in $((SECONDS - started)) s"
