#!/usr/bin/env bash
# The project's pinned Debian 12 (bookworm) roots, the same on any host:
#
#   toolchain  what makes the Windows programs and the release: Debian 12's
#              mingw-w64 (GCC 12, win32 threads, whose imports the project
#              has reviewed as safe for Windows 2000 and XP), CMake, Python
#              with its PE reader, osslsigncode, and GoogleTest's sources
#              (/usr/src/googletest), which the Windows build compiles with
#              the cross compilers for its test program;
#   guest      where the 32-bit program runs (tools/test-32bit.sh), entered
#              on this machine's kernel or as the file system of an
#              emulated guest: Debian 12's kernel, 64-bit and 32-bit Wine (wine32
#              of the i386 architecture, which this root may have and the
#              machine may not), Xvfb, CMake and make, whose
#              CTest runs the Windows test program's cases there, and the
#              Russian locale ru_RU.UTF-8, from which Wine takes a Russian
#              Windows's code pages.
#
# Usage: tools/pinned-root.sh prepare NAME
#          Makes the root, or keeps the one there while apt has no newer
#          package for it; a root made from another package list, or one
#          with newer packages in Debian, is made anew.
#        tools/pinned-root.sh run NAME [--bind PATH]... [--chdir PATH]
#          [--env NAME]... [--user UID:GID]
#          [--writes-in FOLDER [--overlay PATH]...] [--no-network]
#          -- COMMAND [ARG...]
#          Runs a command in the prepared root (tools/roots/root.sh,
#          enter_root) as the invoking user (or UID:GID; 0:0 for root),
#          with each PATH bound at its own path and each
#          named variable passed on (its value shows in the process list:
#          never a secret). What it writes in the root outside those paths
#          is gone afterwards (held in memory, or in FOLDER, which the
#          caller removes): the root stays as mmdebstrap made it. Exits
#          with the command's code, or 125 when the namespace cannot be
#          made. Holds the root's shared lock while the command runs.
#        tools/pinned-root.sh hold NAME -- COMMAND [ARG...]
#          Runs a command on this machine, as root, holding the root's
#          shared lock, so that no prepare replaces the root under it.
#        tools/pinned-root.sh path NAME
#          Prints the root's folder.
#        tools/pinned-root.sh versions NAME PACKAGE-PATTERN...
#          Prints the root's installed packages that match, with versions.
#
# The roots live in /var/cache/kelvaro/roots (or $KELVARO_ROOTS) and are
# root's: run by another user, the script runs itself with sudo, passing
# KELVARO_ROOTS, TMPDIR and KELVARO_APT_CACHE (a folder the roots' packages
# are kept in and taken from: tools/roots/root.sh, make_root) on.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly release=bookworm
roots=$(realpath -m -- "${KELVARO_ROOTS:-/var/cache/kelvaro/roots}")
readonly roots

# Each root's mmdebstrap options and packages; a change here makes the root
# anew on its next prepare.
root_definition() {
  case $1 in
    toolchain)
      echo --include=g++-mingw-w64-x86-64-win32,g++-mingw-w64-i686-win32,cmake,make,python3,python3-pefile,osslsigncode,googletest
      ;;
    guest)
      echo --architectures=amd64,i386
      echo --include=linux-image-amd64,wine,wine64,wine32:i386,fonts-wine,xvfb,passwd,locales,cmake,make
      # The kernel's initramfs, which the guest does not boot, without the
      # modules that make it take minutes.
      # shellcheck disable=SC2016 # mmdebstrap's shell expands it
      echo '--essential-hook=mkdir -p "$1/etc/initramfs-tools/conf.d" && echo MODULES=list >"$1/etc/initramfs-tools/conf.d/kelvaro"'
      # The Russian Windows's prefixes: Wine takes their code pages (1251
      # and 866) from LANG=ru_RU.UTF-8, which needs the locale generated.
      # shellcheck disable=SC2016 # mmdebstrap's shell expands it
      echo '--customize-hook=echo "ru_RU.UTF-8 UTF-8" >>"$1/etc/locale.gen" && chroot "$1" locale-gen'
      ;;
    *)
      echo "tools/pinned-root.sh: no root named '$1' (toolchain or guest)." >&2
      return 2
      ;;
  esac
}

usage() {
  sed -n '/^# Usage:/,/^# The roots/p' "$0" | sed '$d; s/^# //' >&2
  exit 2
}

[ $# -ge 2 ] || usage
readonly action=$1 name=$2
shift 2
definition=$(root_definition "$name")
readonly definition dir=$roots/$name-$release stamp=$roots/$name-$release.stamp

if [ "$action" = path ]; then
  echo "$dir"
  exit 0
fi
if [ "$action" = versions ]; then
  # Fails, saying why, when there is no such root or a pattern matches no
  # package in it.
  dpkg-query --admindir="$dir/var/lib/dpkg" -W \
    -f '${db:Status-Abbrev} ${Package}:${Architecture} ${Version}\n' "$@" |
    sed -n 's/^ii  *//p'
  exit 0
fi

# The variables this script reads, and those that `run` passes on, must
# survive sudo; the command runs as the user who asked for it.
source tools/lib.sh
if [ "$(id -u)" -ne 0 ]; then
  as_caller=()
  [ "$action" != run ] || as_caller=(--user "$(id -u):$(id -g)")
  also=()
  for ((i = 1; i <= $#; i++)); do
    [ "${!i}" = -- ] && break
    if [ "${!i}" = --env ]; then
      j=$((i + 1))
      also+=(--also "${!j}")
    fi
  done
  as_root ${also[@]+"${also[@]}"} --exec -- \
    "$PWD/tools/pinned-root.sh" "$action" "$name" ${as_caller[@]+"${as_caller[@]}"} "$@"
fi

source tools/roots/root.sh
mkdir -p "$roots"

# Prints how many of the root's packages apt would upgrade, after updating
# its lists; fails when the lists cannot be updated.
pending_upgrades() {
  enter_root "$dir" --private-writes -- bash -c 'apt-get -qq update >/dev/null || exit 1
    apt-get -s -qq dist-upgrade | grep -c "^Inst " || true'
}

# Removes what an unfinished prepare leaves: the root being made, with
# anything still mounted in it, and the root it replaced.
# shellcheck disable=SC2317 # also run by the traps
remove_unfinished() {
  remove_root "$dir.new"
  remove_root "$dir.old"
}

# Whether the root there is the one wanted and apt has no newer package for
# it, saying which; a root whose updates cannot be looked for stays as it is.
root_is_current() {
  local upgrades
  [ -d "$dir" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ] || return 1
  if ! upgrades=$(pending_upgrades); then
    echo "The $name root could not look for updates; it stays as it is."
    return 0
  fi
  if [ "$upgrades" -eq 0 ]; then
    echo "The $name root ($dir) is current."
    return 0
  fi
  echo "Debian has $upgrades newer package(s) for the $name root: making it anew."
  return 1
}

# Checks the root under the lock's shared hold, beside the runs and other
# checks of it, and takes the lock whole only to make it anew: then, once
# no run uses the old one, removes what an unfinished prepare left and
# checks again, since another prepare may have made it meanwhile.
prepare() {
  local started
  # mmdebstrap makes roots; enter_root mounts.
  tools/install.sh mmdebstrap debian-archive-keyring mount
  wanted=$(printf 'release %s\n%s\n' "$release" "$definition")
  exec 9>"$roots/$name.lock"
  flock -s 9
  ! root_is_current || return 0
  flock 9
  remove_unfinished
  ! root_is_current || return 0
  started=$SECONDS
  # The new root is made beside the one in use, which stays usable until
  # the new one is complete; an interrupted or failed making leaves nothing
  # of the new one behind.
  on_exit remove_unfinished
  local -a options
  mapfile -t options <<<"$definition"
  make_root "$dir.new" "$release" "${options[@]}"
  rm -f "$stamp"
  [ ! -d "$dir" ] || mv "$dir" "$dir.old"
  mv "$dir.new" "$dir"
  printf '%s\n' "$wanted" >"$stamp"
  remove_unfinished
  echo "Made the $name root in $((SECONDS - started)) s: $dir ($(du -sh "$dir" | cut -f1))."
}

case $action in
  prepare) prepare ;;
  run)
    [ -f "$stamp" ] || {
      echo "No $name root in $dir: run tools/pinned-root.sh prepare $name first." >&2
      exit 1
    }
    options=()
    writes=(--private-writes)
    while [ $# -gt 0 ]; do
      case $1 in
        --bind | --chdir | --user | --overlay) options+=("$1" "$2") && shift 2 ;;
        --writes-in) writes=("$1" "$2") && shift 2 ;;
        --no-network) options+=("$1") && shift ;;
        --env) options+=(--env "$2=${!2-}") && shift 2 ;;
        --) break ;;
        *) usage ;;
      esac
    done
    exec 9>"$roots/$name.lock"
    flock -s 9
    # In the background, so that a signal reaches the traps at once: unshare
    # passes none on to the namespace, which only its death ends.
    namespace=
    # shellcheck disable=SC2317 # run by the traps
    end_namespace() {
      [ -z "$namespace" ] || kill -KILL "$namespace" 2>/dev/null || true
      [ -z "$namespace" ] || wait "$namespace" 2>/dev/null || true
    }
    on_exit end_namespace
    status=0
    enter_root "$dir" "${writes[@]}" "${options[@]}" "$@" 0<&0 &
    namespace=$!
    wait "$namespace" || status=$?
    namespace=
    exit "$status"
    ;;
  hold)
    [ "${1:-}" = -- ] && [ $# -ge 2 ] || usage
    shift
    exec 9>"$roots/$name.lock"
    flock -s 9
    exec "$@"
    ;;
  *) usage ;;
esac
