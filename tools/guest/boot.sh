#!/usr/bin/env bash
# Runs one command in a throwaway x86_64 guest under full-system emulation
# (qemu, TCG), where 32-bit code runs, for a kernel that runs none. The
# guest's file system is a Debian root folder (the guest root of
# tools/pinned-root.sh), read-only, with a fresh ext4 image taking all
# writes; it boots that root's kernel (boot/vmlinuz-*, lib/modules/) with a
# small busybox initramfs. The working folder is seen at its own path,
# read-only below the same write layer. The command runs as root with bash
# in the working folder, with PATH, HOME=/root, LANG=C.UTF-8 and stdin from
# /dev/null; what it writes to stdout and stderr arrives on this script's
# stdout as it is written. Files it writes are gone afterwards; its /tmp,
# /run and /dev/shm start empty. The guest takes 6 GiB of memory; the write
# layer, a sparse image of up to 16 GiB, lies in a scratch folder in $TMPDIR
# or else /var/tmp, on disk unless the memory available holds both.
#
# Usage: tools/guest/boot.sh --root DIR --workdir PATH --timeout SECONDS
#          -- COMMAND [ARG...]
# For a shell line: ... -- bash -c 'uname -a; wine --version'
#
# Exits with the command's exit code, 124 when the command ran longer than
# --timeout seconds (the guest is killed), or 125 when no exit code came back
# for another reason: a missing root, kernel, qemu, busybox-static,
# e2fsprogs or cpio, no room for the write layer, a guest that does not
# boot, or a guest that stops without one. Its own messages, one line each
# and starting with "boot.sh:", go to stderr; the last is the timing:
# preparation (initramfs and image), boot until the command starts, the
# command, and the whole run, in seconds.
set -euo pipefail
# shellcheck source=tools/lib.sh
source "$(dirname "$0")/../lib.sh"

readonly boot_limit=120     # seconds from qemu's start until the command runs
readonly poweroff_limit=60  # seconds from the command's end until qemu exits
readonly disk_gib=16        # the sparse write layer's size, in GiB
readonly memory_gib=6       # the guest's memory, in GiB
# Whatever the guest kernel needs as modules to reach its file systems; their
# dependencies come from modules.dep.
readonly wanted_modules=(virtio_pci virtio_blk 9pnet_virtio 9p overlay ext4 crc32c_generic)

fail() {
  echo "boot.sh: $*" >&2
  exit 125
}

usage() {
  echo "boot.sh: usage: $0 --root DIR --workdir PATH --timeout SECONDS -- COMMAND [ARG...]" >&2
  exit 125
}

# Milliseconds since the epoch.
now() {
  local micro=${EPOCHREALTIME//[!0-9]/}
  echo $((micro / 1000))
}

seconds() {
  printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100))
}

# Fails unless command $1 is there; $2 is the package that brings it.
need() {
  local path
  { path=$(command -v "$1") && [ -x "$path" ]; } || fail "$1 is missing (tools/install.sh $2)."
}

guest_root='' timeout='' workdir=''
while [ $# -gt 0 ]; do
  case $1 in
    --root) guest_root=${2-}; shift 2 || usage ;;
    --timeout) timeout=${2-}; shift 2 || usage ;;
    --workdir) workdir=${2-}; shift 2 || usage ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
{ [ $# -gt 0 ] && [ -n "$guest_root" ] && [ -n "$workdir" ] && [ -n "$timeout" ]; } || usage
[[ $timeout =~ ^[1-9][0-9]*$ ]] || fail "--timeout takes whole seconds, not '$timeout'."
{ [[ $workdir == /* ]] && [ "$workdir" != / ] && [ -d "$workdir" ]; } ||
  fail "--workdir $workdir is not an existing absolute folder other than /."
[ -x "$guest_root/bin/bash" ] ||
  fail "$guest_root is no root folder (make it with tools/pinned-root.sh prepare guest)."
guest_root=$(realpath "$guest_root")
start=$(now)
readonly start guest_root timeout workdir

kernels=("$guest_root"/boot/vmlinuz-*)
[ -f "${kernels[0]}" ] || fail "no kernel in $guest_root/boot."
kernel=$(printf '%s\n' "${kernels[@]}" | sort -V | tail -n 1)
version=${kernel##*/vmlinuz-}
modules=$guest_root/lib/modules/$version
readonly kernel version modules
{ [ -r "$kernel" ] && [ -f "$modules/modules.dep" ]; } || fail "kernel $kernel or its modules in $modules are missing."
need qemu-system-x86_64 qemu-system-x86
need mkfs.ext4 e2fsprogs
need cpio cpio
# The initramfs has no libraries: only the static busybox will do.
busybox=$(dpkg-query -L busybox-static 2>/dev/null | grep '/busybox$' | head -n 1) || true
{ [ -n "$busybox" ] && [ -x "$busybox" ]; } || fail "busybox-static is missing (tools/install.sh busybox-static)."
readonly busybox

# Where the scratch folder goes: $TMPDIR, else /var/tmp, with room for the
# write layer's whole size, since the layer, sparse as it is, may grow to
# that size, and in a tmpfs (/tmp on Debian 13) only when the memory
# available holds it and the guest's.
parent=$(scratch_parent "$disk_gib" "$memory_gib" 2>&1) ||
  fail "no room for the write layer: $(tr '\n' ' ' <<<"$parent")"
readonly parent

tmp='' qemu='' follower=''
# Gives process $1 five seconds to end, then kills it.
reap() {
  for _ in {1..50}; do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
stop_qemu() {
  if [ -n "$qemu" ]; then
    kill "$qemu" 2>/dev/null || true
    reap "$qemu"
    qemu=''
  fi
}
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  stop_qemu
  # The follower ends by itself once qemu has.
  [ -z "$follower" ] || reap "$follower"
  [ -z "$tmp" ] || rm -rf "$tmp"
}
on_exit cleanup
tmp=$(mktemp -d "$parent/kelvaro-guest.XXXXXX")

# The initramfs: busybox, the modules in loading order, the init script and
# the job.
root=$tmp/initramfs
mkdir -p "$root"/{bin,dev,proc,sys,modules,newroot} "$root"/mnt/{root,work,results,rw}
cp "$busybox" "$root/bin/busybox"
mknod "$root/dev/console" c 5 1
order=()
add_module() { # NAME-OR-PATH: the module after the modules it needs
  local path=$1 line i
  local -a deps
  if [[ $path != */* ]]; then
    grep -qE "/$path\.ko(\..*)?$" "$modules/modules.builtin" && return
    line=$(grep -E "/$path\.ko(\.[a-z]+)?:" "$modules/modules.dep") ||
      fail "kernel $version has no module $path."
    path=${line%%:*}
  fi
  [[ " ${order[*]} " == *" $path "* ]] && return
  [[ $path == *.ko ]] || fail "module $path of kernel $version is compressed; boot.sh loads only .ko files."
  line=$(grep "^$path:" "$modules/modules.dep")
  read -ra deps <<<"${line#*:}"
  for ((i = ${#deps[@]} - 1; i >= 0; i--)); do
    add_module "${deps[i]}"
  done
  order+=("$path")
}
for name in "${wanted_modules[@]}"; do
  add_module "$name"
done
for path in "${order[@]}"; do
  cp "$modules/$path" "$root/modules/"
  echo "${path##*/}" >>"$root/modules/order"
done
{
  printf 'cd -- %q || exit 125\n' "$workdir"
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} >"$root/job"
printf '%s' "$workdir" >"$root/workdir"
cp "$(dirname "$0")/init.sh" "$root/init"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) >"$tmp/initramfs.cpio"
rm -rf "$root"

# The write layer: sparse, no journal (it is thrown away), inode tables left
# for the guest to skip (noinit_itable).
truncate -s "${disk_gib}G" "$tmp/rw.img"
mkfs.ext4 -q -F -m 0 -O ^has_journal -E lazy_itable_init=1,nodiscard "$tmp/rw.img"
mkdir "$tmp/results"
: >"$tmp/results/output"
prepared=$(now)
readonly prepared

# qemu reads commas in option values as separators unless doubled.
q() { echo "${1//,/,,}"; }
# -cpu max,-smap: with SMAP, qemu 7.2's TCG kills every 32-bit Wine process
# (the guest kernel oopses on a 32-bit IRET). norandmaps: the guest's
# processes map their libraries at the same addresses each time, as
# Windows XP maps its DLLs, so that qemu 7.2 reuses the code it translated
# for one process in the next, where it keys that code by address, and a
# dynamically linked program starts in half the time. setpriv ends qemu
# should this script die without its traps.
setpriv --pdeathsig KILL -- qemu-system-x86_64 \
  -machine q35 -accel tcg,thread=multi,tb-size=1024 -cpu max,-smap -smp 2 -m "${memory_gib}G" \
  -nodefaults -no-reboot -display none \
  -kernel "$kernel" -initrd "$tmp/initramfs.cpio" -append "console=ttyS0 quiet panic=-1 norandmaps" \
  -serial "file:$(q "$tmp/console.log")" \
  -fsdev "local,id=root,path=$(q "$guest_root"),readonly=on,security_model=none,multidevs=remap" \
  -device virtio-9p-pci,fsdev=root,mount_tag=root \
  -fsdev "local,id=work,path=$(q "$workdir"),readonly=on,security_model=none,multidevs=remap" \
  -device virtio-9p-pci,fsdev=work,mount_tag=work \
  -fsdev "local,id=results,path=$(q "$tmp/results"),security_model=none" \
  -device virtio-9p-pci,fsdev=results,mount_tag=results \
  -drive "if=virtio,format=raw,cache=unsafe,file=$(q "$tmp/rw.img")" \
  </dev/null >"$tmp/qemu.log" 2>&1 &
qemu=$!
# The command's output, as it arrives, until qemu has ended.
tail -c +1 -s 0.5 -f --pid="$qemu" "$tmp/results/output" &
follower=$!

# For a failure message: the guest's init's or kernel's last complaint, or
# else the last thing qemu or the guest said.
last_words() {
  local words
  words=$(grep -he '^init: ' -e 'Kernel panic' "$tmp/console.log" 2>/dev/null | tail -n 1 || true)
  [ -n "$words" ] ||
    words=$(grep -hv '^\s*$' "$tmp/qemu.log" "$tmp/console.log" 2>/dev/null | tail -n 1 || true)
  echo "${words:-no message}" | tr -d '\r'
}

started='' ended=''
while kill -0 "$qemu" 2>/dev/null; do
  sleep 0.2
  t=$(now)
  if [ -z "$started" ] && [ -e "$tmp/results/started" ]; then
    started=$t
  fi
  if [ -z "$ended" ] && [ -e "$tmp/results/status" ]; then
    ended=$t
  fi
  if [ -z "$started" ]; then
    [ $((t - prepared)) -le $((boot_limit * 1000)) ] ||
      fail "the guest did not start the command within $boot_limit s: $(last_words)"
  elif [ -z "$ended" ]; then
    if [ $((t - started)) -gt $((timeout * 1000)) ]; then
      stop_qemu
      reap "$follower" # it prints what is left of the output
      follower=''
      echo "boot.sh: the command ran longer than --timeout $timeout s; the guest was killed." >&2
      echo "boot.sh: timing: prepare $(seconds $((prepared - start))) s," \
        "boot-to-command $(seconds $((started - prepared))) s, command killed after" \
        "$(seconds $((t - started))) s, total $(seconds $((t - start))) s" >&2
      exit 124
    fi
  elif [ $((t - ended)) -gt $((poweroff_limit * 1000)) ]; then
    echo "boot.sh: the guest did not power off within $poweroff_limit s; killed it." >&2
    stop_qemu
  fi
done
qemu_status=0
if [ -n "$qemu" ]; then
  wait "$qemu" || qemu_status=$?
  qemu=''
fi
t=$(now)
reap "$follower"
follower=''

[ -e "$tmp/results/started" ] ||
  fail "the guest stopped before the command ran (qemu exit $qemu_status): $(last_words)"
[ -e "$tmp/results/status" ] ||
  fail "the guest stopped without the command's exit code (qemu exit $qemu_status): $(last_words)"
status=$(cat "$tmp/results/status")
[[ $status =~ ^[0-9]+$ ]] || fail "the guest returned '$status' as the exit code."
echo "boot.sh: timing: prepare $(seconds $((prepared - start))) s," \
  "boot-to-command $(seconds $((${started:-$t} - prepared))) s," \
  "command $(seconds $((${ended:-$t} - ${started:-$t}))) s, total $(seconds $((t - start))) s" >&2
exit "$status"
