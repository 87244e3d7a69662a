# shellcheck shell=bash
# What the project's scripts share; sourced, not run, with the repository's
# root as the working folder.
#
#   as_root [--also NAME]... [--exec] -- COMMAND [ARG...]
#   on_exit COMMAND
#   foreign_state
#   scratch_parent GIB_ON_DISK GIB_IN_MEMORY
#   mark_fresh_root DIR, require_fresh_root
#   pe_machine FILE
#   pause_for SECONDS
#   run_stages FOLDER SET TITLE [CTEST-OPTION...], end_stages
#   close_descriptors
#   declared_version

# The variables the scripts read or hand on, which sudo's env_reset would
# otherwise drop: where the pinned roots live, the package cache, the
# scratch folders' parent, and apt's front end.
readonly passed_to_root=(KELVARO_ROOTS KELVARO_SHARED_ROOTS KELVARO_APT_CACHE TMPDIR
  DEBIAN_FRONTEND)

# Waits for the given seconds without a process of its own: the polls of
# the Wine sessions pause thousands of times, and in an
# emulator starting `sleep` costs more than the pause itself. read waits on
# a pipe that this shell holds open for writing too, so nothing ever
# arrives.
exec {idle_fd}<> <(:)
pause_for() {
  read -r -t "$1" -u "$idle_fd" _ || true
}

# Runs a command as root: as it is when this is root, otherwise through sudo,
# passing on the variables above and each NAME given with --also. With
# --exec it replaces the calling shell, so that signals reach the command.
as_root() {
  local -a names=("${passed_to_root[@]}") through_sudo=()
  local replace=''
  while [ $# -gt 0 ]; do
    case $1 in
      --also) names+=("$2") && shift 2 ;;
      --exec) replace=1 && shift ;;
      --) shift && break ;;
      *) break ;;
    esac
  done
  if [ "$(id -u)" -ne 0 ]; then
    through_sudo=(sudo "--preserve-env=$(IFS=, && echo "${names[*]}")" --)
  fi
  if [ -n "$replace" ]; then
    exec ${through_sudo[@]+"${through_sudo[@]}"} "$@"
  fi
  ${through_sudo[@]+"${through_sudo[@]}"} "$@"
}

# Runs COMMAND (a shell line) whenever the script exits, also when Ctrl-C,
# TERM or HUP ends it: those end it with the shell's usual codes (130, 143,
# 129) through the same exit. Bash runs a trap only once the command in the
# foreground has ended, so a child that cleans up after the signal finishes
# first. COMMAND runs to its end: a second signal would otherwise end the
# shell in the middle of it, leaving the rest. So would a write to a
# reader that is gone, such as a CTest that TERM ended before its tests:
# bash's own line saying that its foreground command was terminated, for
# one. This shell takes such a write as a failed write instead (its
# programs, whose SIGPIPE is their own again, end as ever).
on_exit() {
  # shellcheck disable=SC2064 # the command is fixed now, by design
  trap "trap '' INT TERM HUP; $1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  trap : PIPE
}

# This machine's foreign architectures and installed i386 packages, one a
# line and sorted ("architecture i386", "package libc6:i386"): what the
# scripts must leave as they found it, since 32-bit Wine belongs in the
# guest root and a developer's machine may have its own.
foreign_state() {
  {
    dpkg --print-foreign-architectures | sed 's/^/architecture /'
    dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' |
      sed -n 's/^.[^nc]. \(.*:i386\)$/package \1/p'
  } | LC_ALL=C sort
}

# Prints where a scratch folder of up to GIB_ON_DISK GiB goes: $TMPDIR, else
# /var/tmp, each only when it is on disk with that much room, or in memory
# (a tmpfs, such as /tmp on Debian 13 or /run/user/UID) with room and memory
# available for it and GIB_IN_MEMORY besides (what the caller itself will
# keep in memory). Fails, saying which folders it tried and why, when
# neither will do.
scratch_parent() {
  local on_disk=$1 in_memory=$2 available=0 key value _ folder free_kib
  local -a tried=()
  while read -r key value _; do
    [ "$key" != MemAvailable: ] || available=$value
  done </proc/meminfo
  for folder in ${TMPDIR:+"$TMPDIR"} /var/tmp; do
    [ -d "$folder" ] || continue
    free_kib=$(df -k --output=avail -- "$folder" | tail -n 1)
    if [ "$(stat -f -c %T -- "$folder")" = tmpfs ]; then
      if [ "$available" -ge $(((on_disk + in_memory) * 1024 * 1024)) ] &&
        [ "$free_kib" -ge $((on_disk * 1024 * 1024)) ]; then
        echo "$folder"
        return 0
      fi
      tried+=("$folder lies in memory (tmpfs), where $((available / 1024 / 1024)) GiB available cannot hold $((on_disk + in_memory)) GiB")
    elif [ "$free_kib" -ge $((on_disk * 1024 * 1024)) ]; then
      echo "$folder"
      return 0
    else
      tried+=("$folder has $((free_kib / 1024 / 1024)) GiB free, not $on_disk")
    fi
  done
  printf '%s;\n' "${tried[@]}" >&2
  echo "set TMPDIR to a folder on a disk with $on_disk GiB free." >&2
  return 1
}

# The file that only tools/fresh-root.sh writes, into each root it makes: a
# script's half that changes the system it runs on (users, sudoers,
# architectures) runs only where it is found.
readonly fresh_root_marker=/etc/kelvaro/made-by-fresh-root

mark_fresh_root() {
  mkdir -p "$1${fresh_root_marker%/*}"
  echo "A throwaway root made by tools/fresh-root.sh; removed with it." \
    >"$1$fresh_root_marker"
}

# Exits with code 2 and a message, having changed nothing, unless this runs
# in a root that tools/fresh-root.sh made.
require_fresh_root() {
  [ -f "$fresh_root_marker" ] && return 0
  echo "$0 changes the system it runs on (users, sudoers, architectures, packages)" \
    "and runs only in a root that tools/fresh-root.sh made, which this is not" \
    "($fresh_root_marker is missing). Nothing was changed." >&2
  exit 2
}

# The machine a PE file is built for, from its COFF header: 014c for 32-bit
# x86, 8664 for x86_64.
pe_machine() {
  local header
  header=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((header + 4)) -N2 "$1" | tr -d ' '
}

# The room a root of tools/fresh-root.sh takes at most, in GiB: what the
# tests take, the pinned roots and the package cache's copies included.
readonly fresh_root_gib=8

# Runs a set of stages (tools/stages/CMakeLists.txt: tests or ci), built in
# FOLDER, with CTest, as many at once as the machine's processors hold, and
# prints the table of their results and times headed TITLE; returns
# CTest's exit code. CTest runs in a process group of its own with each
# stage's tools/stage.sh, and each stage in one of its own: so Ctrl-C, TERM
# or HUP reaches the calling script alone, whose exit trap calls
# end_stages, which ends each stage through its tools/stage.sh with TERM
# and waits until every one has removed what it made.
stages_group=''
run_stages() {
  local folder=$1 set=$2 title=$3 status=0
  shift 3
  cmake -S tools/stages -B "$folder" -DKELVARO_STAGES="$set" >/dev/null
  rm -rf "$folder/logs" "$folder/junit.xml"
  set -m
  ctest --test-dir "$folder" -j"$(nproc)" --output-on-failure --output-junit junit.xml "$@" &
  stages_group=$!
  set +m
  wait "$stages_group" || status=$?
  stages_group=''
  /usr/bin/python3 tools/stage_table.py "$folder/junit.xml" "$title" || true
  return "$status"
}
# How long a stage told to end may take to remove what it made, in
# seconds, before tools/stage.sh kills what is left of it: more than a Wine
# session takes to end its server (half a minute at most) and remove its
# folder, on a loaded machine.
readonly stage_grace=90
# shellcheck disable=SC2317 # run by the callers' exit traps
end_stages() {
  [ -n "$stages_group" ] || return 0
  kill -TERM -- "-$stages_group" 2>/dev/null || true
  # tools/stage.sh outlives CTest, which TERM ends at once: the group is
  # empty once every stage has ended, within the stages' grace period.
  local tenths
  for ((tenths = 0; tenths < (stage_grace + 10) * 10; tenths++)); do
    kill -0 -- "-$stages_group" 2>/dev/null || return 0
    pause_for 0.1
  done
  echo "A stage still ran $((stage_grace + 10)) s after it was told to end." >&2
}

# Closes every descriptor of this shell but standard input, output and
# error: what a caller left open (CTest gives its tests its own log) is no
# concern of the programs started next.
close_descriptors() {
  local entry descriptor
  for entry in /proc/"$BASHPID"/fd/*; do
    descriptor=${entry##*/}
    [ "$descriptor" -le 2 ] || eval "exec $descriptor>&-" 2>/dev/null || true
  done
}

# Prints the version the checkout's CMakeLists.txt declares in project(),
# read from the file itself, apart from CMake and the release script.
declared_version() {
  sed -n 's/^project(Kelvaro VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt
}
