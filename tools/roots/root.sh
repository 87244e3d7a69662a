# shellcheck shell=bash
# Debian roots made with mmdebstrap and entered in a namespace of their own;
# sourced, not run, by tools/fresh-root.sh and tools/pinned-root.sh, as root.
#
# make_root DIR RELEASE [MMDEBSTRAP-OPTION...] makes a minimal (minbase) root
# of a Debian release (a code name such as bookworm) in DIR, whose apt uses
# the Debian mirrors this machine's apt uses.
#
# enter_root DIR [--bind PATH]... [--chdir PATH] [--user UID:GID]
# [--env NAME=VALUE]... -- COMMAND [ARG...] runs a command in the root, with
# its own /proc, /sys, /dev, /tmp and /run, in a private mount and process
# namespace: every mount and every process of the command end with it. It
# replaces the calling shell (call it as a script's last command, in a
# subshell or in the background) with unshare, which exits with the
# command's exit code, and whose death ends the namespace. Each PATH is bound at the same path
# inside (after /tmp and /run are mounted, so a path under /tmp works). The
# command starts in / (or the --chdir folder) as root (or as UID:GID), with
# HOME=/root (/tmp for another user), LANG=C.UTF-8, a standard PATH and only
# the given variables besides.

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
  mmdebstrap --mode=root --variant=minbase "$@" "$suite" "$target" \
    "${sources[@]}"
}

enter_root() {
  local target=$1
  shift
  local -a binds=() variables=()
  local user= workdir=/
  while [ $# -gt 0 ]; do
    case $1 in
      --bind) binds+=("$(realpath "$2")") && shift 2 ;;
      --chdir) workdir=$2 && shift 2 ;;
      --user) user=$2 && shift 2 ;;
      --env) variables+=("$2") && shift 2 ;;
      --) shift && break ;;
      *) echo "enter_root: unknown option $1" >&2 && return 2 ;;
    esac
  done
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
    dir=$1 binds=$2
    shift 2
    mount --make-rprivate /
    # A root that is a mount point of its own, as / is: without it, a mount
    # namespace made inside (unshare -m) cannot set its propagation.
    mount --rbind "$dir" "$dir"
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
  ' enter_root "$target" "$(printf '%s\n' "${binds[@]}")" \
    /usr/bin/env -i -C "$workdir" HOME="$home" LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    "${variables[@]}" "${as_user[@]}" "$@"
}
