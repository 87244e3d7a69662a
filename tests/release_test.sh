#!/usr/bin/env bash
# The release as a fresh checkout of the current commit makes it
# (tools/release.sh). Two clones in folders of different lengths, released one
# after the other, must give the same ZIP byte for byte. The ZIP must hold
# the four entries in order, sums that verify, the programs of the right
# architectures and the guide in the form Windows XP's Notepad reads. A
# release signed with a throwaway certificate must verify and be the same
# programs with a signature added. Exits non-zero when any check fails.
# Everything it makes is in a scratch folder of its own: it shares no
# folder of the checkout with the stages that run beside it.
#
# Usage: tests/release_test.sh KEPT
# Once every check has passed, the unsigned release it checked (its ZIP and
# build-info) is put in KEPT, a folder of the test's own build made anew,
# where the test of the programs against their version's record reads it.
#
# Only committed changes are in the clones: commit before running it.
set -euo pipefail
[ $# -eq 1 ] || {
  echo "Usage: tests/release_test.sh KEPT" >&2
  exit 2
}
kept=$(realpath -m -- "$1")
readonly kept
cd "$(dirname "$0")/.."

tools/install.sh git unzip openssl osslsigncode python3-pefile

commit=$(git rev-parse HEAD)
readonly commit
source tools/lib.sh
scratch=$(mktemp -d /tmp/kelvaro-release-XXXXXX)
on_exit 'rm -rf "$scratch"'

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# Clones the commit into a folder.
clone() {
  git -c init.defaultBranch=main clone -q --no-checkout "$PWD" "$1"
  git -C "$1" checkout -q --detach "$commit"
}

# Runs the release script in a clone with the given environment, into the
# clone's folder release/, its output in FOLDER.log; stops the test when it
# fails. With --into, programs that differ from their version's record are
# released all the same: the test release_programs_match_record fails them,
# and the rest of this test and the 32-bit stage still run.
release_in() {
  local folder=$1
  shift
  echo "--- release in $folder"
  (cd "$folder" && env "$@" bash tools/release.sh --into release) >"$folder.log" 2>&1 || {
    cat "$folder.log"
    echo "FAIL the release in $folder"
    exit 1
  }
}

# The version as the project declares it, read apart from the release script.
version=$(declared_version)
readonly version
[ -n "$version" ] || {
  echo "FAIL no version in CMakeLists.txt's project()"
  exit 1
}
readonly zip_name=release/Kelvaro-$version-windows.zip

# --- Reproducible -------------------------------------------------------------

readonly short=$scratch/a
readonly long=$scratch/a-second-clone-in-a-folder-with-a-much-longer-name
clone "$short"
clone "$long"
unsigned=(-u KELVARO_SIGN_PFX -u KELVARO_SIGN_PASSWORD)
release_in "$short" "${unsigned[@]}"
release_in "$long" "${unsigned[@]}"
readonly zip=$short/$zip_name buildinfo=$short/${zip_name%.zip}.buildinfo.txt
[ -f "$zip" ] || fail "no $zip_name"
cmp "$zip" "$long/$zip_name" ||
  fail "two releases of the same commit differ"
# The build-info names what a rebuild needs, and nothing of the folder.
cmp "$buildinfo" "$long/${zip_name%.zip}.buildinfo.txt" ||
  fail "two build-infos of the same commit differ"
for line in "SHA-256: $(sha256sum "$zip" | cut -d' ' -f1)" "Commit: $commit" \
  "SOURCE_DATE_EPOCH: $(git log -1 --format=%ct "$commit") " "Signed: no"; do
  grep -qF -- "$line" "$buildinfo" || fail "the build-info lacks '$line'"
done
for package in g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 mingw-w64-i686-dev \
  cmake osslsigncode; do
  grep -q "^  $package:[a-z0-9]* [0-9]" "$buildinfo" ||
    fail "the build-info names no version of $package"
done
grep -qx 'unsigned: set KELVARO_SIGN_PFX and KELVARO_SIGN_PASSWORD to sign' \
  "$short.log" || fail "an unsigned release does not say so"

# --- What the ZIP holds -------------------------------------------------------

readonly unpacked=$scratch/unpacked
unzip -q "$zip" -d "$unpacked"
entries=$(unzip -Z1 "$zip")
[ "$entries" = $'Kelvaro.exe\nx64/Kelvaro.exe\nREADME.txt\nSHA256SUMS' ] ||
  fail "the ZIP's entries: $(echo "$entries" | paste -sd ' ')"
[ "$(cut -c67- "$unpacked/SHA256SUMS")" = $'Kelvaro.exe\nx64/Kelvaro.exe' ] ||
  fail "SHA256SUMS does not list both programs: $(cat "$unpacked/SHA256SUMS")"
(cd "$unpacked" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS"

/usr/bin/python3 tests/check_release.py "$unpacked" "$short/docs/README.txt.in" \
  "$version" || failures=$((failures + 1))

# --- Signed -------------------------------------------------------------------

# Half a signing setup stops the release before it builds anything.
if (cd "$long" && env -u KELVARO_SIGN_PASSWORD KELVARO_SIGN_PFX=/nonexistent \
  bash tools/release.sh) >"$scratch/half.log" 2>&1; then
  fail "a release with KELVARO_SIGN_PFX but no password went ahead"
fi

readonly certificates=$scratch/certificates
mkdir "$certificates"
export KELVARO_SIGN_PASSWORD="throwaway test password"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kelvaro test" \
  -addext extendedKeyUsage=codeSigning -keyout "$certificates/key.pem" \
  -out "$certificates/certificate.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$certificates/key.pem" \
  -in "$certificates/certificate.pem" -out "$certificates/signing.pfx" \
  -passout env:KELVARO_SIGN_PASSWORD
release_in "$long" KELVARO_SIGN_PFX="$certificates/signing.pfx"

readonly signed=$scratch/signed
unzip -q "$long/$zip_name" -d "$signed"
grep -qx 'Signed: yes, with osslsigncode' "$long/${zip_name%.zip}.buildinfo.txt" ||
  fail "the signed release's build-info does not say so: $(grep '^Signed' "$long/${zip_name%.zip}.buildinfo.txt")"
(cd "$signed" && sha256sum --quiet -c SHA256SUMS) ||
  fail "SHA256SUMS does not match the signed programs"
for program in Kelvaro.exe x64/Kelvaro.exe; do
  osslsigncode verify -CAfile "$certificates/certificate.pem" \
    -in "$signed/$program" >"$scratch/verify.log" 2>&1 || {
    cat "$scratch/verify.log"
    fail "$program: the signature does not verify"
  }
  osslsigncode remove-signature -in "$signed/$program" \
    -out "$scratch/stripped.exe" >/dev/null
  cmp "$scratch/stripped.exe" "$unpacked/$program" ||
    fail "$program: signed, it is not the unsigned program plus a signature"
  rm "$scratch/stripped.exe"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures release check(s) failed"
  exit 1
fi

rm -rf "$kept"
mkdir -p "$kept"
cp "$zip" "$buildinfo" "$kept/"
echo "All release checks passed; the unsigned release is kept in $kept"
