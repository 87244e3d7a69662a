#!/usr/bin/env bash
# Makes DIR/kernel: Debian's current amd64 kernel, which runs 32-bit code,
# unpacked from its package (boot/vmlinuz-VERSION and lib/modules/VERSION/)
# for tools/guest/boot.sh --kernel. Unpacked, not installed: installing a
# kernel changes this machine's /boot and builds an initramfs for it, which
# takes over a minute and which the guest does not use.
#
# Usage: tools/guest/kernel.sh DIR
# Uses the apt state of its own that tools/guest/wine32-layer.sh DIR leaves
# in DIR/apt, so run that first. DIR/kernel.stamp names the unpacked
# package; when it is still the current one, DIR/kernel is kept.
set -euo pipefail

[ $# -eq 1 ] || {
  echo "Usage: $0 DIR" >&2
  exit 2
}
dir=$(realpath "$1")
readonly dir kernel=$dir/kernel stamp=$dir/kernel.stamp
export APT_CONFIG=$dir/apt/apt.conf
[ -f "$APT_CONFIG" ] || {
  echo "$0: no apt state in $dir/apt; run tools/guest/wine32-layer.sh $1 first." >&2
  exit 1
}

# The metapackage depends on the current kernel's package.
package=$(apt-cache depends linux-image-amd64 |
  sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\)$/\1/p' | head -n 1)
[ -n "$package" ] || {
  echo "$0: apt names no kernel package for linux-image-amd64." >&2
  exit 1
}
file=$(apt-get -qq --print-uris download "$package" | cut -d' ' -f2)
if [ -d "$kernel" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$file" ]; then
  echo "$kernel is current ($file)."
  exit 0
fi

start=$SECONDS
mkdir -p "$dir/kernel-debs"
# apt downloads as its own user, who must write there.
chown _apt:root "$dir/kernel-debs" 2>/dev/null || true
(cd "$dir/kernel-debs" && apt-get -qq download "$package")
rm -rf "$kernel" "$stamp" "$kernel.new"
trap 'rm -rf "$kernel.new"' EXIT
dpkg -x "$dir/kernel-debs/$file" "$kernel.new"
# The package leaves modules.dep, which says what each module needs, to its
# install script.
version=${file#linux-image-}
version=${version%%_*}
depmod -b "$kernel.new" "$version"
rm -f "$dir/kernel-debs/$file"
mv "$kernel.new" "$kernel"
printf '%s' "$file" >"$stamp"
echo "Unpacked $file in $((SECONDS - start)) s: $kernel."
