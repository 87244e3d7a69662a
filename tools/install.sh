#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet; does nothing
# when all are there. A name ending in "-" (wine32:i386-) is one that must
# not come in as another's recommendation: apt is told to leave it out when
# it is known to apt and not installed, and an installed one is left alone.
# Each --locale NAME (ru_RU.UTF-8) is a locale that must be available: when
# it is not, it is enabled in /etc/locale.gen and Debian's locale-gen (of
# the locales package) generates it, as for any locale a user adds; the
# system's default locale and every other setting stay as they are.
# Usage: tools/install.sh [--locale NAME]... PACKAGE... [PACKAGE-]...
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

# The locales asked for that are not available yet, as /etc/locale.gen
# names them: "ru_RU.UTF-8 UTF-8".
absent_locales=()
available_locales=$(locale -a)
while [ "${1:-}" = --locale ]; do
  name=$2
  shift 2
  # locale -a writes the character set in lower case without dashes.
  charset=${name#*.}
  charset=${charset//-/}
  grep -qixF "${name%%.*}.$charset" <<<"$available_locales" ||
    absent_locales+=("$name ${name#*.}")
done
[ ${#absent_locales[@]} -eq 0 ] || set -- locales "$@"

# Enables each absent locale in /etc/locale.gen (the line Debian ships
# commented out, or a new one) and generates the enabled locales.
generate_locales() {
  [ ${#absent_locales[@]} -gt 0 ] || return 0
  local entry
  for entry in "${absent_locales[@]}"; do
    echo "Generating the locale ${entry%% *}"
    # shellcheck disable=SC2016 # expanded by the inner shell
    as_root -- sh -c 'grep -qxF "$1" /etc/locale.gen ||
      if grep -qx "# *$1" /etc/locale.gen; then
        sed -i "s/^# *$1\$/$1/" /etc/locale.gen
      else
        echo "$1" >>/etc/locale.gen
      fi' _ "$entry"
  done
  as_root -- locale-gen >/dev/null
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
  generate_locales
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
if [ ${#missing[@]} -eq 0 ]; then
  generate_locales
  exit 0
fi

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
# With KELVARO_APT_CACHE set to a folder of packages that roots made at
# once or one after another share (as .ci/run's do), the packages the
# install would download that are there are copied into apt's own
# archives first, and those it downloaded are kept there afterwards. apt
# then locks only its own archives, so that the apts of other roots never
# wait for this one's downloads and installs. Each package enters a folder
# under a name of its own (mktemp's: the roots' process numbers are their
# own, and may be the same) and is renamed into place whole, so that no
# apt finds one half copied.
downloads=() archives=''
if [ -n "${KELVARO_APT_CACHE:-}" ]; then
  eval "$(apt-config shell archives Dir::Cache::Archives/d)"
  mapfile -t downloads < <(as_root -- apt-get -qq --print-uris install -y "${missing[@]}" \
    ${leave_out[@]+"${leave_out[@]}"} | sed -n "s/^'[^']*' \([^ ]*\) .*/\1/p")
fi
# Copies those of the downloads that are in folder FROM, and not in folder
# TO, into TO.
copy_downloads() {
  [ ${#downloads[@]} -gt 0 ] || return 0
  # shellcheck disable=SC2016 # expanded by the inner shell
  as_root -- sh -c 'from=$1 to=$2
    shift 2
    for name; do
      [ -f "$from/$name" ] && [ ! -e "$to/$name" ] || continue
      copy=$(mktemp "$to/$name.XXXXXX") && cp "$from/$name" "$copy" && chmod 644 "$copy" &&
        mv -f "$copy" "$to/$name" || exit 1
    done' _ "$1" "$2" "${downloads[@]}"
}
copy_downloads "${KELVARO_APT_CACHE:-}" "$archives"
# With their recommended packages, as the tests were made on: Wine, for one,
# finds its dialog fonts only through a recommended package.
apt_waiting install -y -qq "${missing[@]}" ${leave_out[@]+"${leave_out[@]}"}
copy_downloads "$archives" "${KELVARO_APT_CACHE:-}"
generate_locales
