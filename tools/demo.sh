#!/usr/bin/env bash
# Installs what the build needs, builds the program, and runs it on a copy of
# demo/Fs9.cfg in a scratch profile, showing the file before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install.sh cmake g++ make
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j"$(nproc)" --target kelvaro >/dev/null

# The program finds the configuration folder from the temporary directory:
# it cuts the last 14 characters ("LocalSet/Temp/") and appends
# "\Application Data\Microsoft\FS9\".
source tools/lib.sh
profile=$(mktemp -d /tmp/kelvaro-demo-XXXXXX)
# shellcheck disable=SC2016 # expanded when the script exits
on_exit 'rm -rf "$profile"'
mkdir -p "$profile/LocalSet/Temp" "$profile/Application Data/Microsoft/FS9"
config="$profile/Application Data/Microsoft/FS9/Fs9.cfg"
cp demo/Fs9.cfg "$config"

echo "== $config, before"
tr -d '\r' <"$config"
echo
echo "== kelvaro (its message follows; at a terminal, press Enter to close it)"
status=0
TMPDIR=$profile/LocalSet/Temp/ build/kelvaro || status=$?
echo "== exit code $status"
echo
echo "== the same file, after"
tr -d '\r' <"$config"
echo
echo "== what changed"
diff -u --label before --label after <(tr -d '\r' <demo/Fs9.cfg) <(tr -d '\r' <"$config") || true
