# shellcheck shell=bash
# Debian roots made with mmdebstrap and entered in a namespace of their own;
# sourced, not run, by tools/fresh-root.sh and tools/pinned-root.sh, as root,
# after tools/lib.sh.
#
# make_root DIR RELEASE [MMDEBSTRAP-OPTION...] makes a minimal (minbase) root
# of a Debian release (a code name such as bookworm) in DIR, whose apt uses
# the Debian mirrors this machine's apt uses. With KELVARO_APT_CACHE set to
# a folder, the packages come from there when they are in it, and those
# downloaded are kept there: roots made one after the other download each
# package once.
#
# enter_root DIR [--bind PATH]... [--overlay PATH]...
# [--chdir PATH] [--user UID:GID] [--private-writes | --writes-in FOLDER]
# [--no-network] [--env NAME=VALUE]... -- COMMAND [ARG...] runs a command in
# the root, in a private mount, process and IPC namespace: every mount and
# every process of the command end with it. The root has its own /proc,
# /dev/shm, and a fresh /tmp and /run; this machine's /sys and /dev are bound
# in. It replaces the calling shell (call it as a script's last command, in a
# subshell or in the background) with unshare, which exits with the
# command's exit code, and whose death ends the namespace; when the
# namespace or one of its mounts cannot be made, it exits with 125 and one
# line saying what is missing. Each PATH, which must exist, is bound at the
# same path inside (after /tmp and /run are mounted, so a path under them
# works). With --private-writes the root is
# seen through an overlay whose write layer is in memory and the
# namespace's own: what the command writes outside the bound paths, and the
# mount points the binds need, are gone with it, so the root's own files
# never change, however many runs share it. --writes-in does the same with
# the write layer in FOLDER, an empty folder of the caller's, who removes it
# afterwards: on a disk it keeps what a tmpfs may not, such as user.*
# extended attributes, and there the root's /tmp lies too. With
# --writes-in, each --overlay PATH is seen at its own path, read-only below
# the write layer. --no-network gives the command a network namespace of its
# own, with no interface up: nothing it listens on or connects to (an X
# display's abstract socket, say) meets this machine's. The command starts
# in / (or the --chdir folder) as root (or as UID:GID, unless 0:0), with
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
    # until apt's own clean-up at the end. A package enters the cache under
    # a name of its own (mktemp's, as roots made in namespaces of their own
    # may run under the same process numbers) and is renamed into place
    # whole, so that a root made at the same time, or apt taking its
    # packages from there, never finds one half copied.
    # shellcheck disable=SC2016 # expanded by the hooks' shell
    cache=(--skip=essential/unlink
      --setup-hook='mkdir -p "$1/var/cache/apt/archives" &&
        for deb in "$KELVARO_APT_CACHE"/*.deb; do
          [ ! -e "$deb" ] || cp -l "$deb" "$1/var/cache/apt/archives/" 2>/dev/null ||
            cp "$deb" "$1/var/cache/apt/archives/" || exit 1
        done'
      --customize-hook='for deb in "$1"/var/cache/apt/archives/*.deb; do
          kept=$KELVARO_APT_CACHE/${deb##*/}
          if [ -e "$deb" ] && [ ! -e "$kept" ]; then
            copy=$(mktemp -u "$kept.XXXXXX") &&
              { cp -l "$deb" "$copy" 2>/dev/null || cp "$deb" "$copy"; } &&
              mv -f "$copy" "$kept" || exit 1
          fi
        done')
  fi
  # mmdebstrap hands apt its lowest free descriptor for a hook that runs in
  # sh, where dash takes numbers up to 9 only: it gets no descriptor beyond
  # the standard three, whatever its callers held open.
  (
    close_descriptors
    KELVARO_APT_CACHE=${KELVARO_APT_CACHE:-} exec mmdebstrap --mode=root \
      --variant=minbase ${cache[@]+"${cache[@]}"} "$@" "$suite" "$target" \
      "${sources[@]}"
  )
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

# The path $1 as this machine sees it, for a mount made in the namespace;
# fails, saying what it cannot $2, when there is nothing there.
existing_path() {
  realpath -e -- "${1-}" 2>/dev/null || {
    echo "enter_root: cannot $2 '${1-}': no such file or folder." >&2
    return 2
  }
}

enter_root() {
  local target=$1
  shift
  local -a binds=() overlays=() variables=() namespaces=(--mount --pid --ipc)
  local user='' workdir=/ writes='' writes_in='' path said
  while [ $# -gt 0 ]; do
    case $1 in
      --bind)
        path=$(existing_path "${2-}" bind) || return 2
        binds+=("$path") && shift 2
        ;;
      --overlay)
        path=$(existing_path "${2-}" "see through an overlay") || return 2
        overlays+=("$path") && shift 2
        ;;
      --chdir) workdir=$2 && shift 2 ;;
      --user) user=$2 && shift 2 ;;
      --private-writes) writes=memory && shift ;;
      --writes-in)
        writes_in=$(existing_path "${2-}" "write in") || return 2
        writes=folder && shift 2
        ;;
      --no-network) namespaces+=(--net) && shift ;;
      --env) variables+=("$2") && shift 2 ;;
      --) shift && break ;;
      *) echo "enter_root: unknown option $1" >&2 && return 2 ;;
    esac
  done
  if [ ${#overlays[@]} -gt 0 ] && [ "$writes" != folder ]; then
    echo "enter_root: --overlay needs a write layer on disk (--writes-in)." >&2
    return 2
  fi
  # An overlay's options take the folders' paths as they are.
  for path in ${writes:+"$target"} "$writes_in" ${overlays[@]+"${overlays[@]}"}; do
    if [[ $path == *[,:\\]* ]]; then
      echo "enter_root: the path $path holds a comma, colon or backslash," \
        "which an overlay cannot take." >&2
      return 2
    fi
  done
  local home=/root
  local -a as_user=()
  if [ -n "$user" ] && [ "${user%:*}" != 0 ]; then
    home=/tmp
    as_user=(setpriv --reuid="${user%:*}" --regid="${user#*:}" --clear-groups)
  fi
  # A kernel or a container that allows no such namespace is told apart from
  # a command that fails.
  said=$(unshare "${namespaces[@]}" --fork -- true 2>&1) || {
    echo "enter_root: cannot make a namespace of its own (${namespaces[*]}) here: ${said:-unshare failed}" >&2
    return 125
  }
  # The namespace's first process mounts and waits for the command; when it
  # ends, the kernel ends every process left in the namespace and drops its
  # mounts. The command is not that first process, which ignores every signal
  # it has no handler for, Ctrl-C included.
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare "${namespaces[@]}" --fork --kill-child -- bash -euc '
    dir=$1 writes=$2 writes_in=$3 binds=$4 overlays=$5
    shift 5
    # Runs a mount command; a failure ends the namespace with one line.
    must() {
      local what=$1 said
      shift
      said=$("$@" 2>&1) || {
        said=${said:-$1 failed}
        echo "enter_root: cannot $what: ${said//$'"'"'\n'"'"'/ }" >&2
        exit 125
      }
    }
    must "make the mounts private" mount --make-rprivate /
    case $writes in
      memory)
        # The write layer lies in a tmpfs mounted on the empty /tmp folder of
        # the root itself (a mount changes no file), which the overlay covers.
        must "mount the write layer (tmpfs)" mount -t tmpfs -o mode=700 layer "$dir/tmp"
        mkdir "$dir/tmp/upper" "$dir/tmp/work"
        must "mount an overlay on $dir (no overlay support?)" mount -t overlay \
          -o "lowerdir=$dir,upperdir=$dir/tmp/upper,workdir=$dir/tmp/work" overlay "$dir"
        ;;
      folder)
        mkdir -p "$writes_in/root/upper" "$writes_in/root/work" "$writes_in/tmp"
        chmod 1777 "$writes_in/tmp"
        must "mount an overlay on $dir (no overlay support, or $writes_in cannot hold its writes?)" \
          mount -t overlay -o "lowerdir=$dir,upperdir=$writes_in/root/upper,workdir=$writes_in/root/work" \
          overlay "$dir"
        ;;
      *)
        # A root that is a mount point of its own, as / is: without it, a
        # mount namespace made inside (unshare -m) cannot set its propagation.
        must "bind $dir on itself" mount --rbind "$dir" "$dir"
        ;;
    esac
    must "mount /proc" mount -t proc proc "$dir/proc"
    must "bind /sys" mount --rbind /sys "$dir/sys"
    must "bind /dev" mount --rbind /dev "$dir/dev"
    mkdir -p "$dir/dev/shm"
    must "mount /dev/shm" mount -t tmpfs -o mode=1777 shm "$dir/dev/shm"
    if [ "$writes" = folder ]; then
      must "bind /tmp" mount --bind "$writes_in/tmp" "$dir/tmp"
    else
      must "mount /tmp" mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
    fi
    must "mount /run" mount -t tmpfs -o mode=755 tmpfs "$dir/run"
    while IFS= read -r path; do
      [ -n "$path" ] || continue
      if [ -d "$path" ]; then mkdir -p "$dir$path"; else
        mkdir -p "$(dirname "$dir$path")" && touch "$dir$path"
      fi
      must "bind $path" mount --bind "$path" "$dir$path"
    done <<<"$binds"
    # Last, so that a folder under /tmp or /run stays in sight.
    number=0
    while IFS= read -r path; do
      [ -n "$path" ] || continue
      number=$((number + 1))
      layer=$writes_in/overlay-$number
      mkdir -p "$layer/upper" "$layer/work" "$dir$path"
      must "mount an overlay on $path" mount -t overlay \
        -o "lowerdir=$path,upperdir=$layer/upper,workdir=$layer/work" overlay "$dir$path"
    done <<<"$overlays"
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
    status=0
    chroot "$dir" "$@" || status=$?
    exit "$status"
  ' enter_root "$target" "$writes" "$writes_in" \
    "$(printf '%s\n' ${binds[@]+"${binds[@]}"})" \
    "$(printf '%s\n' ${overlays[@]+"${overlays[@]}"})" \
    /usr/bin/env -i -C "$workdir" HOME="$home" LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${variables[@]+"${variables[@]}"} ${as_user[@]+"${as_user[@]}"} "$@"
}
