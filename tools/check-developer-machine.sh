#!/usr/bin/env bash
# The project's commands as a developer runs them on a Debian 13 workstation
# of their own, which is not a fresh machine, and what they must leave as it
# was. In a new minimal Debian 13 root (tools/fresh-root.sh) set up as such a
# workstation:
#
#   - the i386 architecture with an i386 package (libc6:i386), as Steam or a
#     cross-compiler leave it; not wine32:i386, which beside wine64 breaks
#     the 64-bit Wine suite on a kernel that runs no 32-bit code, so Wine is
#     installed before the architecture is added, as its recommends would
#     otherwise bring wine32;
#   - a user, kelvarodev, with a home only they may enter (0700) and sudo
#     that asks no password (NOPASSWD: the scripts run without a terminal);
#   - their own Wine: WINEPREFIX exported, a prefix made and its wineserver
#     kept running (Debian 13's Wine aborts whenever TMPDIR is set, so they
#     run their Wine without it);
#   - TMPDIR and KELVARO_ROOTS exported, to folders in their home;
#   - its host name in /etc/hosts and /tmp/.X11-unix, as Debian's installer
#     and a workstation's X leave them;
#
# that user runs, in a clone of the commit in their home: the demo, the
# end-to-end tests (which must skip nothing), a signed release, one case of
# the Wine suite, a Wine session whose Xvfb cannot start and one interrupted
# while it makes its prefix, and one case of the 32-bit suite in the guest,
# which makes an unsigned release first. Then it checks that their
# wineserver still runs, that their architecture and i386 package are still
# there, that nothing of the run is left in their TMPDIR or /tmp, that the
# pinned roots are where KELVARO_ROOTS says and nowhere else, and that no
# path of theirs is in a root. Exits non-zero, naming the step or check,
# when any fails; prints how long each step took.
#
# Usage: tools/check-developer-machine.sh
# Needs root or sudo, like tools/fresh-root.sh, whose KELVARO_APT_CACHE it
# honours (and hands to the developer, so that their pinned roots take
# their packages from there too). Takes about 9 minutes on 2 cores (19
# when other work shares them), and 6 GB of memory for the guest, besides
# the fresh root's disk.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --inside ]; then
  exec tools/fresh-root.sh --release trixie -- \
    bash tools/check-developer-machine.sh --inside
fi

readonly developer=kelvarodev
readonly home=/home/$developer
readonly checkout=$home/src/kelvaro
readonly own_tmp=$home/tmp
readonly own_roots=$home/.cache/kelvaro-roots
readonly own_prefix=$home/.wine
readonly keys=$home/keys
# One case of the Wine suite, and one of the 32-bit suite that runs in the
# 32-bit prefix only.
readonly wine_case='^success-click$'
readonly guest_case='^missing-click$'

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
  exit 1
}
trap 'failed "exit code $? (its output is above)"' ERR

# Runs a shell line as the developer, in a login shell (their profile, their
# variables) in the checkout, without standard input.
as_developer() {
  runuser -l "$developer" -c "cd $checkout && $1" </dev/null
}

# The process IDs of the developer's running Wine servers.
developer_wineservers() {
  local status key value _ name state uid
  for status in /proc/[0-9]*/status; do
    name='' state='' uid=''
    while read -r key value _; do
      case $key in
        Name:) name=$value ;;
        State:) state=$value ;;
        Uid:) uid=$value ;;
      esac
    done 2>/dev/null <"$status" || continue
    if [[ $name == wineserver* ]] && [ "$state" != Z ] && [ "$uid" = "$developer_uid" ]; then
      status=${status#/proc/}
      echo "${status%/status}"
    fi
  done
}

# What the run must not change: the foreign architectures and i386
# packages, and the entries of /tmp and of the developer's TMPDIR.
foreign_state() {
  dpkg --print-foreign-architectures
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' |
    sed -n 's/^.[^nc]. \(.*:i386\)$/\1/p'
}
scratch_entries() {
  find /tmp "$own_tmp" -mindepth 1 -maxdepth 1 | LC_ALL=C sort
}

# --- The workstation -----------------------------------------------------------

begin "making the workstation"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# Wine first, with its recommends, while the machine has no i386 to bring
# wine32 from.
apt-get install -y -qq sudo wine wine64 openssl >/dev/null
dpkg --add-architecture i386
apt-get update -qq
apt-get install -y -qq libc6:i386 >/dev/null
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
  echo "export WINEPREFIX=$own_prefix"
  echo "export WINEDEBUG=-all"
  [ -z "${KELVARO_APT_CACHE:-}" ] || echo "export KELVARO_APT_CACHE=$KELVARO_APT_CACHE"
} >>"$home/.profile"
runuser -u "$developer" -- mkdir -p "$own_tmp" "$keys" "$(dirname "$checkout")"
git -c init.defaultBranch=main clone -q --no-checkout "$PWD" "$checkout"
git -C "$checkout" checkout -q --detach "$(git rev-parse HEAD)"
chown -R "$developer:" "$checkout"
# Their own Wine, with a server that stays up, as they would keep it.
as_developer 'env -u TMPDIR wineboot -i >/dev/null 2>&1 &&
  env -u TMPDIR wineserver -w && env -u TMPDIR setsid -f wineserver -f -p'
sleep 1
mapfile -t own_servers < <(developer_wineservers)
[ ${#own_servers[@]} -eq 1 ] ||
  failed "the developer's wineserver: found '${own_servers[*]}', expected one"
foreign_before=$(foreign_state)
entries_before=$(scratch_entries)
readonly own_servers foreign_before entries_before
echo "i386 and $(dpkg-query -W -f='${Package}:${Architecture} ${Version}' libc6:i386);" \
  "the developer's wineserver: process ${own_servers[0]}"
done_step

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

begin "a signed release"
as_developer 'cd ~/keys &&
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kelvaro check" \
    -addext extendedKeyUsage=codeSigning -keyout key.pem -out certificate.pem 2>/dev/null &&
  openssl pkcs12 -export -inkey key.pem -in certificate.pem -out signing.pfx \
    -passout pass:throwaway'
as_developer "KELVARO_SIGN_PFX=$keys/signing.pfx KELVARO_SIGN_PASSWORD=throwaway \
  bash tools/release.sh"
grep -qx 'Signed: yes, with osslsigncode' "$checkout"/dist/*.buildinfo.txt ||
  failed "the build-info does not say the release is signed"
done_step

begin "a case of the Wine suite"
as_developer "bash tests/windows/run.sh --build build-release-win64 '$wine_case'"
done_step

begin "a Wine session whose Xvfb cannot start"
# Xvfb finds no place for its socket when /tmp/.X11-unix is not writable:
# in a mount namespace of its own, so the machine's stays as it is.
status=0
# shellcheck disable=SC2016 # expanded by the inner shell
output=$(unshare --mount bash -c '
  mount -t tmpfs -o mode=755 no-sockets /tmp/.X11-unix &&
  exec runuser -l "$1" -c "cd $2 && bash tests/windows/run.sh --build build-release-win64 \"$3\"" \
    </dev/null' _ "$developer" "$checkout" "$wine_case" 2>&1) || status=$?
[ "$status" -ne 0 ] && grep -q '^Xvfb did not start' <<<"$output" ||
  failed "exit code $status, expected a failure: $output"
done_step

begin "a Wine session interrupted while it makes its prefix"
log=$(mktemp /root/interrupted.XXXXXX)
# As Ctrl-C does in a terminal: SIGINT to the session's process group.
# runuser -c starts the developer's shell in a session of its own, whose
# number it gives first; runuser itself, which would end its command two
# seconds after a signal of its own, stays outside.
runuser -l "$developer" -c "cd $checkout && echo \"session \$\$\" &&
  exec env --default-signal=INT bash tests/windows/run.sh --build build-release-win64 '$wine_case'" \
  </dev/null >"$log" 2>&1 &
session=$!
for _ in $(seq 600); do
  grep -q '^Making a win64 Wine prefix' "$log" && break
  sleep 0.1
done
grep -q '^Making a win64 Wine prefix' "$log" || failed "the session made no prefix: $(cat "$log")"
kill -INT -- "-$(sed -n 's/^session //p' "$log")"
status=0
wait "$session" || status=$?
[ "$status" -ne 0 ] || failed "the interrupted session exited 0: $(cat "$log")"
rm -f "$log"
done_step

begin "a case of the 32-bit suite"
as_developer "bash tools/test-32bit.sh '$guest_case'"
done_step

# --- What must be as it was ------------------------------------------------------

begin "the developer's machine afterwards"
for pid in "${own_servers[@]}"; do
  developer_wineservers | grep -qx "$pid" ||
    failed "the developer's wineserver (process $pid) no longer runs"
done
foreign_after=$(foreign_state)
[ "$foreign_after" = "$foreign_before" ] ||
  failed "the architectures and i386 packages changed: $(diff <(echo "$foreign_before") <(echo "$foreign_after"))"
entries_after=$(scratch_entries)
[ "$entries_after" = "$entries_before" ] ||
  failed "left in /tmp or $own_tmp (>) or gone from there (<): $(diff <(echo "$entries_before") <(echo "$entries_after"))"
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
