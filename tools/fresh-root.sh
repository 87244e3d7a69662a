#!/usr/bin/env bash
# Runs a command the way a newcomer would on a fresh Debian machine: in a
# new minimal Debian root (minbase, git and ca-certificates, with apt using
# the Debian mirrors this machine's apt uses) holding a clone of this
# checkout's committed HEAD at /root/kelvaro, as root, in that folder. The
# root has its own /proc, /dev/shm, /tmp and /run and this machine's /sys
# and /dev, bound in, in a private mount, process and IPC namespace, whose
# processes, mounts and System V IPC objects end with the command. The
# root is removed afterwards, also when the command
# fails or is interrupted. Prints how long each step took; exits with the
# command's exit code.
#
# Usage: tools/fresh-root.sh [--release CODENAME] -- COMMAND [ARG...]
# CODENAME is a Debian release (bookworm for 12, trixie for 13); this
# machine's own unless given. For example:
#   tools/fresh-root.sh --release trixie -- bash tools/test.sh
# Needs root, or sudo (which passes the variables of tools/lib.sh on). The
# root goes in $TMPDIR, else /var/tmp, where there is room for the 8 GiB the
# tests take (on disk, or in a tmpfs only when the memory available holds
# it too), and is removed afterwards. The root holds a mark that only this
# script writes (tools/lib.sh, require_fresh_root), so that a script's half
# meant for a throwaway root refuses to run anywhere else.
#
# With KELVARO_APT_CACHE set to a folder, the packages of the root, those
# tools/install.sh installs in it and those of the pinned roots made there
# (tools/pinned-root.sh, which gets the variable) come from that folder when
# they are in it and are kept there: a second root downloads nothing that
# the first did. With KELVARO_SHARED_ROOTS set to a folder, the pinned roots
# of the command (tools/pinned-root.sh) live there (KELVARO_ROOTS in the
# root): a second root makes none that the first made. Neither variable is
# a developer's own: .ci/run sets both for its two roots.
set -euo pipefail
cd "$(dirname "$0")/.."

release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
while [ $# -gt 0 ]; do
  case $1 in
    --release) release=$2 && shift 2 ;;
    --) shift && break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] && [ -n "$release" ] || {
  sed -n '/^# Usage:/,/^# Needs/p' "$0" | sed '$d; s/^# //' >&2
  exit 2
}
source tools/lib.sh
[ "$(id -u)" -eq 0 ] ||
  as_root --exec -- "$PWD/tools/fresh-root.sh" --release "$release" -- "$@"

source tools/roots/root.sh
tools/install.sh mmdebstrap debian-archive-keyring git mount
commit=$(git rev-parse HEAD)
readonly release commit
cache=()
if [ -n "${KELVARO_APT_CACHE:-}" ]; then
  KELVARO_APT_CACHE=$(realpath -m -- "$KELVARO_APT_CACHE")
  mkdir -p "$KELVARO_APT_CACHE"
  # apt downloads as its own user, who must reach it.
  chmod 755 "$KELVARO_APT_CACHE"
  export KELVARO_APT_CACHE
  cache=(--bind "$KELVARO_APT_CACHE" --env "KELVARO_APT_CACHE=$KELVARO_APT_CACHE")
fi
if [ -n "${KELVARO_SHARED_ROOTS:-}" ]; then
  KELVARO_SHARED_ROOTS=$(realpath -m -- "$KELVARO_SHARED_ROOTS")
  mkdir -p "$KELVARO_SHARED_ROOTS"
  # The roots' users read them, as they do in /var/cache/kelvaro/roots.
  chmod 755 "$KELVARO_SHARED_ROOTS"
  cache+=(--bind "$KELVARO_SHARED_ROOTS" --env "KELVARO_ROOTS=$KELVARO_SHARED_ROOTS")
fi

# Seconds since the last call, and the step's name, on one line.
step_started=$SECONDS
step_done() {
  echo "fresh-root: $1 took $((SECONDS - step_started)) s"
  step_started=$SECONDS
}

parent=$(scratch_parent "$fresh_root_gib" 0) || {
  echo "fresh-root: no room for the root; nothing was made." >&2
  exit 1
}
folder=$(mktemp -d "$parent/kelvaro-fresh-root.XXXXXX")
# apt downloads as its own user, who must reach the root's cache.
chmod 755 "$folder"
child=
# shellcheck disable=SC2317 # run by the traps
cleanup() {
  # The namespace's processes and mounts end with its first process, which
  # ends with unshare (--kill-child).
  if [ -n "$child" ]; then
    kill -KILL "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  remove_root "$folder"
  echo "fresh-root: removed $folder"
}
on_exit cleanup

root=$folder/root
echo "fresh-root: making a Debian $release root in $root"
make_root "$root" "$release" --include=git,ca-certificates
mark_fresh_root "$root"
step_done "making the root ($(du -sh "$root" | cut -f1))"

checkout=/root/kelvaro
git clone -q --no-checkout "$PWD" "$root$checkout"
git -C "$root$checkout" checkout -q --detach "$commit"
step_done "cloning $commit"

# In the background, so that a signal reaches the traps at once.
status=0
enter_root "$root" --chdir "$checkout" ${cache[@]+"${cache[@]}"} -- "$@" &
child=$!
wait "$child" || status=$?
child=
step_done "the command, exit code $status,"
exit "$status"
