#!/usr/bin/env bash
# Makes DIR/layer: the files of Debian's wine32:i386 and of every package apt
# would add or upgrade to install it on this machine, unpacked with dpkg -x.
# tools/guest/boot.sh puts the layer above the machine's / in a guest, which
# gives the guest 32-bit Wine while the machine itself gets no i386 package
# (32-bit code cannot run on this kernel, and an i386 wine32 would make
# /usr/bin/wine pick a loader that cannot start here).
#
# Usage: tools/guest/wine32-layer.sh DIR
#
# apt runs with a state, cache and configuration of its own under DIR/apt, so
# the machine's architectures, package lists and dpkg database are only read.
# DIR/layer.stamp lists the packages the layer holds; when apt's plan is the
# same on a later run, the layer is kept as it is. DIR/debs keeps the
# downloaded packages for the next rebuild.
set -euo pipefail
umask 022 # apt's download sandbox (user _apt) must reach DIR/apt

[ $# -eq 1 ] || {
  echo "Usage: $0 DIR" >&2
  exit 2
}
mkdir -p "$1"
dir=$(realpath "$1")
native=$(dpkg --print-architecture)
readonly dir native layer=$dir/layer stamp=$dir/layer.stamp

# A package set taken while dpkg is at work would be half old, half new.
waited=0
while pgrep -x 'dpkg|apt(-get)?' >/dev/null; do
  [ $waited -eq 0 ] && echo "Waiting for apt-get/dpkg to finish..."
  [ $waited -lt 1800 ] || {
    echo "$0: apt-get/dpkg still running after 30 minutes." >&2
    exit 1
  }
  sleep 5
  waited=$((waited + 5))
done

mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" \
  "$dir/apt/dpkg" "$dir/apt/conf.d" "$dir/debs/partial"
cp /var/lib/dpkg/status "$dir/apt/dpkg/status"

# The machine's apt settings (sources, proxies, keys) apply, but not its
# hooks, which are meant for the machine's own lists and packages; i386 is
# added for this apt only, and its caches are kept for the next run.
find "$dir/apt/conf.d" -mindepth 1 -delete
for part in /etc/apt/apt.conf.d/*; do
  [ -f "$part" ] && ln -s "$part" "$dir/apt/conf.d/"
done
[ -f /etc/apt/apt.conf ] && ln -s /etc/apt/apt.conf "$dir/apt/conf.d/zz-apt.conf"
cat >"$dir/apt/conf.d/zzz-wine32-layer" <<EOF
#clear APT::Update::Pre-Invoke;
#clear APT::Update::Post-Invoke;
#clear APT::Update::Post-Invoke-Success;
#clear DPkg::Pre-Invoke;
#clear DPkg::Post-Invoke;
#clear DPkg::Pre-Install-Pkgs;
#clear APT::Architectures;
APT::Architectures { "$native"; "i386"; };
Dir::State "$dir/apt";
Dir::State::Lists "$dir/apt/lists";
Dir::State::status "$dir/apt/dpkg/status";
Dir::Cache "$dir/apt/cache";
Dir::Cache::pkgcache "pkgcache.bin";
Dir::Cache::srcpkgcache "srcpkgcache.bin";
EOF
cat >"$dir/apt/apt.conf" <<EOF
Dir::Etc::parts "$dir/apt/conf.d";
Dir::Etc::main "/dev/null";
EOF
export APT_CONFIG=$dir/apt/apt.conf
chown -R _apt:root "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial" \
  "$dir/debs/partial" 2>/dev/null || true

apt-get -qq update || {
  [ -f "$stamp" ] || exit 1
  echo "apt-get update failed; planning with the package lists of the last run."
}

# apt's plan, as the names of its package files (name_version_arch.deb): the
# new i386 packages, new packages of other architectures, and upgrades that
# keep a Multi-Arch library's copies (libc6, libc6:i386 and libc6-i386, say)
# at one version, as on a machine with wine32:i386. --print-uris leaves out
# what Dir::Cache::archives holds; that folder stays empty.
plan=$(apt-get -qq --print-uris install wine32:i386 | cut -d' ' -f2 | sort)
[ -n "$plan" ] || {
  echo "$0: apt plans no packages for wine32:i386." >&2
  exit 1
}
wanted=$(printf '# wine32-layer 1\n%s' "$plan")
if [ -d "$layer" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
  echo "$layer is current ($(wc -l <<<"$plan") packages)."
  exit 0
fi

trap 'rm -rf "$layer.new"' EXIT
rm -f "$stamp"
upgrades=$(comm -12 <(grep -v '_i386\.deb$' <<<"$plan" | cut -d_ -f1 | sort -u) \
  <(dpkg-query -W -f '${db:Status-Abbrev}${Package}\n' | sed -n 's/^ii *//p' | sort -u) |
  wc -l)
echo "Fetching $(wc -l <<<"$plan") packages ($upgrades are newer versions of packages this machine has)..."
start=$SECONDS
# Into DIR/debs, which keeps them: apt fetches only what is missing there.
apt-get -qq -y --download-only -o Dir::Cache::archives="$dir/debs" install wine32:i386
files=()
while read -r file; do
  [ -f "$dir/debs/$file" ] || {
    echo "$0: $file did not arrive." >&2
    exit 1
  }
  files+=("$dir/debs/$file")
done <<<"$plan"
find "$dir/debs" -maxdepth 1 -name '*.deb' | sort | comm -23 - <(printf '%s\n' "${files[@]}" | sort) |
  xargs -r rm -f
echo "Fetched in $((SECONDS - start)) s; unpacking..."

start=$SECONDS
rm -rf "$layer.new"
mkdir "$layer.new"
# One at a time: a signal then finds no unpacking left running behind.
for file in "${files[@]}"; do
  dpkg -x "$file" "$layer.new"
done

# The machine has merged /usr (/lib is a link to usr/lib, and so on). A real
# lib/ in the layer would hide the machine's whole /usr/lib in the overlay,
# so what packages put under /lib goes to usr/lib, as dpkg would put it.
for entry in "$layer.new"/*; do
  top=/${entry##*/}
  if [ -d "$entry" ] && [ -L "$top" ]; then
    target=$(readlink "$top")
    mkdir -p "$layer.new/$target"
    cp -a --link "$entry/." "$layer.new/$target/"
    rm -rf "$entry"
  fi
done
# The same goes for any other folder that is a link on the machine, or any
# file or link that stands where the machine has a folder.
hiding=$(cd "$layer.new" && find . -mindepth 1 \( -type d -o -type l -o -type f \) \
  -printf '%y %P\n' | while read -r type path; do
  if [ "$type" = d ] && [ -L "/$path" ]; then
    echo "/$path"
  elif [ "$type" != d ] && [ -d "/$path" ] && [ ! -L "/$path" ]; then
    echo "/$path"
  fi
done)
[ -z "$hiding" ] || {
  echo "$0: the layer would hide these paths of the machine:" >&2
  echo "$hiding" >&2
  exit 1
}

# libwine's install script makes zlib1.dll a Wine builtin from libz-mingw-w64's
# DLL (user32.dll does not load without it); dpkg -x runs no scripts.
for mingw_arch in i686 x86_64; do
  wine_arch=$mingw_arch
  [ "$mingw_arch" = i686 ] && wine_arch=i386
  # From the layer when libz-mingw-w64 is new there, else from the machine.
  in=$(ls "$layer.new/usr/$mingw_arch-w64-mingw32/lib/"zlib*.dll 2>/dev/null ||
    ls /usr/"$mingw_arch"-w64-mingw32/lib/zlib*.dll)
  out=$layer.new/usr/lib/i386-linux-gnu/wine/$wine_arch-windows/${in##*/}
  {
    head -c 64 "$in"
    printf 'Wine builtin DLL'
    head -c 16 /dev/zero
    tail -c +97 "$in"
  } >"$out"
done

rm -rf "$layer"
mv "$layer.new" "$layer"
printf '%s\n' "$wanted" >"$stamp"
echo "Unpacked in $((SECONDS - start)) s: $layer ($(du -sh "$layer" | cut -f1))."
