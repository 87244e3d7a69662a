# shellcheck shell=bash
# Debian roots made with mmdebstrap and entered in a namespace of their own;
# sourced, not run, by tools/fresh-root.sh and tools/pinned-root.sh, as root.
#
# make_root DIR RELEASE [MMDEBSTRAP-OPTION...] makes a minimal (minbase) root
# of a Debian release (a code name such as bookworm) in DIR, whose apt uses
# the Debian mirrors this machine's apt uses. With KELVARO_APT_CACHE set to
# a folder, the packages come from there when they are in it, and those
# downloaded are kept there: roots made one after the other download each
# package once.
#
# enter_root DIR [--bind PATH]... [--chdir PATH] [--user UID:GID]
# [--private-writes] [--env NAME=VALUE]... -- COMMAND [ARG...] runs a command
# in the root, with its own /proc and a fresh /tmp and /run, and this
# machine's /sys and /dev bound in, in a private mount and process namespace:
# every mount and every process of the command end with it. It replaces the
# calling shell (call it as a script's last command, in a subshell or in the
# background) with unshare, which exits with the command's exit code, and
# whose death ends the namespace. Each PATH, which must exist, is bound at
# the same path inside (after /tmp and /run are mounted, so a path under /tmp
# works). With --private-writes the root is seen through an overlay whose
# write layer is in memory and the namespace's own: what the command writes
# outside the bound paths, and the mount points the binds need, are gone with
# it, so the root's own files never change, however many runs share it. The
# command starts in / (or the --chdir folder) as root (or as UID:GID), with
# HOME=/root (/tmp for another user), LANG=C.UTF-8, a standard PATH and only
# the given variables besides.
#
# remove_root DIR removes a root made here, also one whose making was
# interrupted: mmdebstrap then leaves the root's /proc, /sys and /dev mounts
# in place. What is still mounted under DIR is unmounted first, the
# innermost first, and the removal never crosses a mount that remains.

# The mirrors of this machine's apt, by the label of their Release files:
# "Debian" for the archive, "Debian-Security" for security updates.
debian_mirror() {
  apt-get indextargets --format '$(REPO_URI)' "Label: $1" 2>/dev/null | sed -n 1p
}

make_root() {
  local target=$1 suite=$2
  shift 2
  local archive security
  archive=$(debian_mirror Debian)
  security=$(debian_mirror Debian-Security)
  if [ -z "$archive" ]; then
    echo "This machine's apt names no Debian mirror (run apt-get update first)." >&2
    return 1
  fi
  local -a sources=("deb $archive $suite main" "deb $archive $suite-updates main")
  [ -z "$security" ] || sources+=("deb $security $suite-security main")
  local -a cache=()
  if [ -n "${KELVARO_APT_CACHE:-}" ]; then
    mkdir -p "$KELVARO_APT_CACHE"
    # The hooks (sh, with the root as $1) link the packages in and out, or
    # copy them across file systems; the cache's packages stay in the root
    # until apt's own clean-up at the end.
    # shellcheck disable=SC2016 # expanded by the hooks' shell
    cache=(--skip=essential/unlink
      --setup-hook='mkdir -p "$1/var/cache/apt/archives" &&
        for deb in "$KELVARO_APT_CACHE"/*.deb; do
          [ ! -e "$deb" ] || cp -l "$deb" "$1/var/cache/apt/archives/" 2>/dev/null ||
            cp "$deb" "$1/var/cache/apt/archives/" || exit 1
        done'
      --customize-hook='for deb in "$1"/var/cache/apt/archives/*.deb; do
          kept=$KELVARO_APT_CACHE/${deb##*/}
          [ ! -e "$deb" ] || [ -e "$kept" ] || cp -l "$deb" "$kept" 2>/dev/null ||
            cp "$deb" "$kept" || exit 1
        done')
  fi
  KELVARO_APT_CACHE=${KELVARO_APT_CACHE:-} mmdebstrap --mode=root \
    --variant=minbase ${cache[@]+"${cache[@]}"} "$@" "$suite" "$target" \
    "${sources[@]}"
}

remove_root() {
  local removed=$1 mount_point
  [ -e "$removed" ] || return 0
  # findmnt's list prints each path as it is; usually none is under DIR.
  while IFS= read -r mount_point; do
    [[ $mount_point != "$removed"/* ]] || umount -l "$mount_point" || true
  done < <(findmnt -ln -o TARGET | LC_ALL=C sort -r)
  rm -rf --one-file-system "$removed"
}

enter_root() {
  local target=$1
  shift
  local -a binds=() variables=()
  local user='' workdir=/ private_writes='' path
  while [ $# -gt 0 ]; do
    case $1 in
      --bind)
        path=$(realpath -e -- "${2-}" 2>/dev/null) || {
          echo "enter_root: cannot bind '${2-}': no such file or folder." >&2
          return 2
        }
        binds+=("$path") && shift 2
        ;;
      --chdir) workdir=$2 && shift 2 ;;
      --user) user=$2 && shift 2 ;;
      --private-writes) private_writes=1 && shift ;;
      --env) variables+=("$2") && shift 2 ;;
      --) shift && break ;;
      *) echo "enter_root: unknown option $1" >&2 && return 2 ;;
    esac
  done
  # The overlay's options take the folder's path as it is.
  if [ -n "$private_writes" ] && [[ $target == *[,:\\]* ]]; then
    echo "enter_root: the root's path $target holds a comma, colon or backslash," \
      "which an overlay cannot take." >&2
    return 2
  fi
  local home=/root
  local -a as_user=()
  if [ -n "$user" ]; then
    home=/tmp
    as_user=(setpriv --reuid="${user%:*}" --regid="${user#*:}" --clear-groups)
  fi
  # The namespace's first process mounts and waits for the command; when it
  # ends, the kernel ends every process left in the namespace and drops its
  # mounts. The command is not that first process, which ignores every signal
  # it has no handler for, Ctrl-C included.
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --mount --pid --fork --kill-child -- bash -euc '
    dir=$1 binds=$2 private_writes=$3
    shift 3
    mount --make-rprivate /
    # A root that is a mount point of its own, as / is: without it, a mount
    # namespace made inside (unshare -m) cannot set its propagation.
    if [ -n "$private_writes" ]; then
      # The write layer lies in a tmpfs mounted on the empty /tmp folder of
      # the root itself (a mount changes no file), which the overlay covers.
      mount -t tmpfs -o mode=700 layer "$dir/tmp"
      mkdir "$dir/tmp/upper" "$dir/tmp/work"
      mount -t overlay -o "lowerdir=$dir,upperdir=$dir/tmp/upper,workdir=$dir/tmp/work" \
        overlay "$dir"
    else
      mount --rbind "$dir" "$dir"
    fi
    mount -t proc proc "$dir/proc"
    mount --rbind /sys "$dir/sys"
    mount --rbind /dev "$dir/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$dir/run"
    while IFS= read -r path; do
      [ -n "$path" ] || continue
      if [ -d "$path" ]; then mkdir -p "$dir$path"; else
        mkdir -p "$(dirname "$dir$path")" && touch "$dir$path"
      fi
      mount --bind "$path" "$dir$path"
    done <<<"$binds"
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    status=0
    chroot "$dir" "$@" || status=$?
    exit "$status"
  ' enter_root "$target" "$(printf '%s\n' "${binds[@]}")" "$private_writes" \
    /usr/bin/env -i -C "$workdir" HOME="$home" LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${variables[@]}" "${as_user[@]}" "$@"
}
