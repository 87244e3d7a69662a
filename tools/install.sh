#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet; does nothing
# when all are there. A name ending in "-" (wine32:i386-) is one that must
# not come in as another's recommendation: apt is told to leave it out when
# it is known to apt and not installed, and an installed one is left alone.
# Usage: tools/install.sh PACKAGE... [PACKAGE-]...
#
# Another apt (an unattended upgrade, a second script) may hold one of apt's
# locks for a while: each apt command waits for it, saying so, up to ten
# minutes, then fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib.sh

readonly lock_wait=600 # seconds
readonly lock_poll=5   # seconds between two tries

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# All there, as on every run but the first, is one query: in the emulated
# guest each dpkg-query costs about a second.
wanted=()
for package in "$@"; do
  [[ $package == *- ]] || wanted+=("$package")
done
if [ ${#wanted[@]} -eq 0 ] ||
  [ "$(dpkg-query -W -f='${Status}\n' "${wanted[@]}" 2>/dev/null |
    grep -c 'install ok installed')" -eq ${#wanted[@]} ]; then
  exit 0
fi

missing=()
kept_out=()
for package in "$@"; do
  if [[ $package == *- ]]; then
    kept_out+=("${package%-}")
  elif ! installed "$package"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Runs an apt-get command as root; while another process holds a lock it
# needs, tries again every few seconds. apt's own DPkg::Lock::Timeout covers
# dpkg's lock only: the package lists' lock makes `apt-get update` fail at
# once.
apt_waiting() {
  local waited=0 status output
  while true; do
    status=0
    output=$(as_root -- apt-get -o DPkg::Lock::Timeout="$lock_wait" "$@" 2>&1) || status=$?
    if [ "$status" -eq 0 ]; then
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to lock' <<<"$output" ||
      [ "$waited" -ge "$lock_wait" ]; then
      printf '%s\n' "$output" >&2
      return "$status"
    fi
    [ "$waited" -gt 0 ] || echo "Waiting up to $lock_wait s for another apt:" \
      "$(grep -m 1 -E 'Could not get lock|Unable to lock' <<<"$output" | sed 's/^E: //')"
    sleep "$lock_poll"
    waited=$((waited + lock_poll))
  done
}

# No questions asked, also through sudo (as_root passes the variable on).
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
apt_waiting update -qq
# apt refuses a package it does not know, even to leave it out.
leave_out=()
for package in ${kept_out[@]+"${kept_out[@]}"}; do
  if apt-cache show --no-all-versions "$package" >/dev/null 2>&1 && ! installed "$package"; then
    leave_out+=("$package-")
  fi
done
# With their recommended packages, as the tests were made on: Wine, for one,
# finds its dialog fonts only through a recommended package.
apt_waiting install -y -qq "${missing[@]}" ${leave_out[@]+"${leave_out[@]}"}
