#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet; does nothing
# when all are there. Usage: tools/install.sh PACKAGE...
set -euo pipefail

missing=()
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
    grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# No questions asked, also through sudo, which would drop the variable.
export DEBIAN_FRONTEND=noninteractive
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo --preserve-env=DEBIAN_FRONTEND --)
echo "Installing: ${missing[*]}"
# Another apt (an unattended upgrade, a second script) may hold its locks for
# a while: wait for it instead of failing.
wait_for_locks=(-o DPkg::Lock::Timeout=600)
"${sudo[@]}" apt-get "${wait_for_locks[@]}" update -qq
# With their recommended packages, as the tests were made on: Wine, for one,
# finds its dialog fonts only through a recommended package.
"${sudo[@]}" apt-get "${wait_for_locks[@]}" install -y -qq "${missing[@]}" \
  >/dev/null
