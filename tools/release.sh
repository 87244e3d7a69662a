#!/usr/bin/env bash
# Builds the Windows release from scratch and packs it as
# dist/Kelvaro-VERSION-windows.zip: the 32-bit program (Kelvaro.exe, the one
# for Windows 2000, XP and Server 2003), the 64-bit one (x64/Kelvaro.exe), the
# user's guide (README.txt, from docs/README.txt.in) and the programs' sums
# (SHA256SUMS). Prints the ZIP's path and SHA-256. The version is the one
# CMake's project() declares.
#
# The same commit gives the same ZIP byte for byte, from any folder, at any
# time and on any host: the programs are built without paths or times in
# them, every date in the ZIP is the commit's, and everything that makes its
# bytes (compilers, signing, packing) runs in the pinned Debian 12 toolchain
# root (tools/pinned-root.sh). Beside the ZIP, dist/Kelvaro-VERSION-windows.
# buildinfo.txt names the commit, the date and the exact versions of those
# tools, from which the same ZIP can be made again.
#
# A version names one pair of programs. Once released, the version's
# record, releases/VERSION.txt (tools/release_record.py), holds its
# programs' sums, and a release into dist/ whose unsigned programs differ
# from them stops, in one line, before anything in dist/ is removed or
# written: it exits with 3 when the toolchain's packages changed since the
# record too (a newer Debian compiler, which the project did not cause),
# else with 1. A version without a record is the one being prepared, and the
# release says so.
#
# With KELVARO_SIGN_PFX (a PKCS#12 file) and KELVARO_SIGN_PASSWORD set, both
# programs are Authenticode-signed with SHA-256 before they are summed.
#
# Usage: tools/release.sh [--into FOLDER | --record]
# With --into, a folder in the checkout, builds in FOLDER/build-win32 and
# FOLDER/build-win64 and writes the ZIP and its build-info in FOLDER, leaving
# dist/ and build-release-* as they are: the tests release this way, so that
# a developer's own release is never replaced by theirs. It says how the
# programs compare with their version's record and never stops for it.
# With --record, releases into dist/ as without it, and then records the
# version from that release in releases/VERSION.txt, to be committed: the
# step that releases a version (docs/building-and-releasing.md).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "Usage: tools/release.sh [--into FOLDER | --record]" >&2
  exit 2
}
build_prefix=build-release
output=dist
mode=dist
case ${1:-} in
  --into)
    [ -n "${2:-}" ] || usage
    output=${2%/}
    build_prefix=$output/build
    mode=into
    shift 2
    ;;
  --record) mode=record && shift ;;
esac
[ $# -eq 0 ] || usage
readonly build_prefix output mode
# The records of the released versions.
readonly records=releases

# Half a signing setup is a mistake, not a request for an unsigned release.
signing=
if [ -n "${KELVARO_SIGN_PFX:-}" ] && [ -n "${KELVARO_SIGN_PASSWORD+set}" ]; then
  signing=osslsigncode
elif [ -n "${KELVARO_SIGN_PFX:-}" ] || [ -n "${KELVARO_SIGN_PASSWORD+set}" ]; then
  echo "Set both KELVARO_SIGN_PFX and KELVARO_SIGN_PASSWORD to sign, or neither." >&2
  exit 2
fi

if [ ! -f docs/README.txt.in ]; then
  echo "docs/README.txt.in, the guide's template, is missing." >&2
  exit 1
fi

source tools/lib.sh
tools/install.sh git

# Every date the release holds is the commit's, as reproducible builds take it.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain)" ]; then
  # A record names the commit its programs are made from.
  if [ "$mode" = record ]; then
    echo "This checkout holds uncommitted changes: commit them, then record the release." >&2
    exit 1
  fi
  echo "Note: this release holds uncommitted changes; a checkout of the commit gives a different one."
  commit+=", with uncommitted changes"
fi

rm -rf "$build_prefix-win32" "$build_prefix-win64"
# The build checks what ships as the tests check it.
tools/build-windows.sh --programs-only "$build_prefix"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_prefix-win64/CMakeCache.txt")
if [ -z "$version" ]; then
  echo "No project version in $build_prefix-win64/CMakeCache.txt." >&2
  exit 1
fi
if [ "$mode" = record ] && ! grep -qxF "## $version" NEWS.md; then
  echo "NEWS.md has no entry for $version (a heading '## $version'): add it, commit, then record." >&2
  exit 1
fi
zip=$output/Kelvaro-$version-windows.zip
buildinfo=$output/Kelvaro-$version-windows.buildinfo.txt

# The facts the build-info gives, gathered before anything is packed: a
# query that fails stops the release before it touches its folder.
toolchain=$(tools/pinned-root.sh path toolchain)
debian_version=$(cat "$toolchain/etc/debian_version") || {
  echo "No Debian version in the toolchain root $toolchain: no release made." >&2
  exit 1
}
packages=$(tools/pinned-root.sh versions toolchain 'g++-mingw-w64*' 'gcc-mingw-w64*' \
  'binutils-mingw-w64*' 'mingw-w64*' cmake cmake-data make osslsigncode \
  libssl3 python3.11-minimal libpython3.11-stdlib zlib1g) || {
  echo "The toolchain root's package versions could not be read: no release made." >&2
  exit 1
}
# The packages beside the programs, where the record's script reads them.
packages_file=$build_prefix-win64/toolchain-packages.txt
printf '%s\n' "$packages" >"$packages_file"

# Runs tools/release_record.py in the toolchain root, with the records,
# the version, the unsigned programs and their packages, then ARG...
release_record() {
  local action=$1
  shift
  tools/pinned-root.sh run toolchain --bind "$PWD" --chdir "$PWD" -- \
    /usr/bin/python3 tools/release_record.py "$action" "$records" "$version" \
    "$build_prefix-win32/Kelvaro.exe" "$build_prefix-win64/Kelvaro.exe" \
    "$packages_file" "$@"
}

# The unsigned programs against their version's record, before dist/ is
# touched: a version released with other programs is never released again
# under its name there. The check exits with 0 when they are the recorded
# ones or the version is not yet recorded, and with 10 (the toolchain's
# packages are the recorded ones) or 11 (they changed too) when they differ.
record_status=0
record_verdict=$(release_record check) || record_status=$?
case $record_status in
  0) echo "$record_verdict" ;;
  10 | 11)
    if [ "$mode" = into ]; then
      echo "Not as recorded, released all the same (--into): $record_verdict"
    else
      echo "No release made: $record_verdict" >&2
      [ "$record_status" -eq 11 ] && exit 3
      exit 1
    fi
    ;;
  *)
    echo "The programs could not be checked against the record of $version: no release made." >&2
    exit 1
    ;;
esac

# An earlier release's files never stand beside this one's, nor in its place.
rm -f "$zip" "$buildinfo"

exe32=$build_prefix-win32/Kelvaro.exe
exe64=$build_prefix-win64/Kelvaro.exe
if [ -n "$signing" ]; then
  # The password reaches osslsigncode in a file only this user can read,
  # never on a command line that any user's ps shows.
  secrets=$(mktemp -d)
  # shellcheck disable=SC2016 # expanded when the script exits
  on_exit 'rm -rf "$secrets"'
  printf '%s' "$KELVARO_SIGN_PASSWORD" >"$secrets/password"
  pfx=$(realpath "$KELVARO_SIGN_PFX")
  # The signing time is the commit's too, so that with the same RSA key (whose
  # signatures here have no random part) the same commit gives the same
  # signed programs.
  # Without a timestamp countersignature, Windows checks the certificate at
  # the time it verifies, not at this one.
  for architecture in win32 win64; do
    tools/pinned-root.sh run toolchain --bind "$PWD" --bind "$pfx" \
      --bind "$secrets" --chdir "$PWD" -- \
      osslsigncode sign -pkcs12 "$pfx" -readpass "$secrets/password" \
      -h sha256 -time "$SOURCE_DATE_EPOCH" \
      -in "$build_prefix-$architecture/Kelvaro.exe" \
      -out "$build_prefix-$architecture/Kelvaro-signed.exe" >/dev/null
  done
  rm -rf "$secrets"
  exe32=$build_prefix-win32/Kelvaro-signed.exe
  exe64=$build_prefix-win64/Kelvaro-signed.exe
  echo "Signed both programs with $KELVARO_SIGN_PFX."
else
  echo "unsigned: set KELVARO_SIGN_PFX and KELVARO_SIGN_PASSWORD to sign"
fi

mkdir -p "$output"
tools/pinned-root.sh run toolchain --bind "$PWD" --chdir "$PWD" \
  --env SOURCE_DATE_EPOCH -- /usr/bin/python3 tools/package_release.py \
  --version "$version" --guide docs/README.txt.in --exe32 "$exe32" \
  --exe64 "$exe64" --output "$zip"
sha256=$(sha256sum "$zip" | cut -d' ' -f1)

# What made the release, for anyone who makes it again: the same commit and
# the same package versions in the root give the same ZIP.
{
  echo "Kelvaro $version for Windows: $(basename "$zip")"
  echo "SHA-256: $sha256"
  echo "Commit: $commit"
  echo "SOURCE_DATE_EPOCH: $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"
  if [ -n "$signing" ]; then echo "Signed: yes, with $signing"; else echo "Signed: no"; fi
  echo "Made in: Debian $debian_version (bookworm), the toolchain root of tools/pinned-root.sh"
  echo "Packages that made the programs and the ZIP:"
  sed 's/^/  /' <<<"$packages"
} >"$buildinfo"
echo "Release: $zip"
echo "SHA-256: $sha256"
echo "Build info: $buildinfo"
if [ "$mode" = record ]; then
  signed=no
  [ -z "$signing" ] || signed=yes
  release_record write "$zip" "$commit" "$signed"
fi
