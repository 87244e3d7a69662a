# shellcheck shell=bash
# A Wine session for a test of the Windows test program
# (wine_test_session.sh); sourced, not run. start_wine_session [--locale
# LOCALE] ARCHITECTURE [WIDTHxHEIGHT] makes a scratch folder, a private X
# display of that size (1024x768 unless given), and a Wine prefix of the
# architecture (win32 or win64) owned by an unprivileged user (Wine run as
# root ignores read-only files); it stops all of them when the calling
# script exits, however early or late that is, and nothing else: never a
# Wine server, display or file of the caller's.
#
# After it: $scratch (no spaces in it, for cmd lines), $wine_prefix,
# $DISPLAY, as_tester to run a command as the prefix's user,
# import_registry and end_wine_server.
#
# Wine takes the ANSI and OEM code pages of its Windows from LANG: the
# session's is C.UTF-8 (1252 and 437), or LOCALE (ru_RU.UTF-8: 1251 and
# 866, a Russian Windows), which the test windows.russian_locale generates
# when the system lacks it.
#
# Wine sees only the environment the session sets, nothing of the caller's:
# no WINEPREFIX, WINESERVER, WINEDLLOVERRIDES or other WINE* variable, no
# PATH, LANG or TMPDIR (Debian 13's Wine 10 aborts at start whenever TMPDIR
# is set).
#
# Every program of the session starts in $scratch, never in the caller's
# folder: the user Wine runs as may not enter a checkout in root's or
# another user's private home, and Wine would say so on standard error.
# $KELVARO_TIME_SCALE (1 unless set) multiplies every time limit, for runs
# in an emulator.
#
# When $kept_prefixes names a folder that holds a prefix of the
# architecture, made once beforehand and changed by no session, the session
# takes a copy of it instead of making one; with $overlay_prefixes set,
# which needs root and a kernel with overlayfs, it sees that prefix through
# an overlay mount of its own instead of a copy.

source tools/lib.sh

# The unprivileged user Wine runs as when the scripts run as root.
readonly tester_name=kelvarowine
# Wine's own programs, named by their path: named bare ("reg"), a program
# is started by start.exe, which looks it up and starts it, one more
# Windows process for each, which costs a second of a processor in an
# emulator.
readonly wine_reg='C:\windows\system32\reg.exe' wine_cmd='C:\windows\system32\cmd.exe'
readonly time_scale=${KELVARO_TIME_SCALE:-1}
# The folder of the kept prefixes, or none (see above), and
# whether a session sees its prefix through an overlay mount (see above).
kept_prefixes=
overlay_prefixes=

# What the session has made so far: its end stops and removes only these.
scratch=
wine_prefix=
prefix_mounted=
xvfb_pid=
wine_environment=()
# What makes a command the prefix's user's when the scripts run as root:
# setpriv, which execs the command, so that its process is the one started,
# and costs less than a login's runuser in an emulator.
as_user=()

# Runs a command as the prefix's user, in the scratch folder, with the Wine
# environment and no other variable.
as_tester() {
  "${as_user[@]}" env -i -C "$scratch" "${wine_environment[@]}" "$@"
}

# The Wine name of a Unix path: drive Z: is the Unix root.
windows_path() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

# Stops the prefix's Wine server, waits for its end (half a minute at most)
# and removes what it leaves in /tmp. Debian's Wine keeps the server's
# socket in a folder of its own in /tmp, which the prefix's file wineserver
# names, and never removes it. The file is the Wine user's to write: the
# folder is removed only when it is one, not a link, and that user's, as
# Wine makes it.
end_wine_server() {
  as_tester wineserver -k 2>/dev/null || true
  as_tester timeout 30 wineserver -w || true
  local server_folder
  server_folder=$(cat "$wine_prefix/wineserver" 2>/dev/null) || true
  if [[ $server_folder =~ ^wine-[A-Za-z0-9]{6}$ ]] &&
    [ -d "/tmp/$server_folder" ] && [ ! -L "/tmp/$server_folder" ] &&
    [ "$(stat -c %u "/tmp/$server_folder")" = "$(as_tester id -u)" ]; then
    as_tester rm -rf "/tmp/$server_folder"
  fi
}

stop_wine_session() {
  if [ -n "$wine_prefix" ] && [ -d "$wine_prefix" ]; then
    end_wine_server
  fi
  # Detached even while a program that outlived the server holds a file.
  if [ -n "$prefix_mounted" ]; then umount -l "$wine_prefix" || true; fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}

# Writes registry values in one program run, whatever their characters: each
# argument is a key in brackets, such as [HKEY_CURRENT_USER\Environment], or
# a NAME=VALUE string value for the key before it, or NAME=dword:HHHHHHHH a
# number, in eight hexadecimal digits.
import_registry() {
  local file=$scratch/import.reg argument value
  {
    printf 'Windows Registry Editor Version 5.00\r\n'
    for argument in "$@"; do
      if [[ $argument == '['* ]]; then
        printf '\r\n%s\r\n' "$argument"
      else
        value=${argument#*=}
        if [[ $value =~ ^dword:[0-9a-f]{8}$ ]]; then
          printf '"%s"=%s\r\n' "${argument%%=*}" "$value"
        else
          printf '"%s"="%s"\r\n' "${argument%%=*}" "${value//\\/\\\\}"
        fi
      fi
    done
  } | iconv -f UTF-8 -t UTF-16 >"$file"
  as_tester wine "$wine_reg" import "$(windows_path "$file")" >/dev/null
}

# Waits up to ten seconds (times the scale) for a file to be non-empty.
wait_for_content() {
  local tries
  for ((tries = 100 * time_scale; tries > 0; tries--)); do
    [ -s "$1" ] && return 0
    pause_for 0.1
  done
  return 1
}

start_wine_session() {
  local locale=C.UTF-8
  if [ "$1" = --locale ]; then
    locale=$2
    shift 2
  fi
  local architecture=$1 screen_size=${2:-1024x768} program
  # Installed by tools/build-windows.sh on this machine, and in the guest
  # root by its making.
  for program in wine wineserver Xvfb; do
    command -v "$program" >/dev/null || {
      echo "No $program here: tools/build-windows.sh installs Wine and Xvfb." >&2
      return 1
    }
  done
  if [ "$EUID" -eq 0 ]; then
    # Sessions that start at once make the user once: useradd fails at once
    # while another holds its lock.
    # shellcheck disable=SC2016 # expanded by the inner shell
    flock /etc/passwd bash -c 'id "$1" >/dev/null 2>&1 ||
      useradd --no-create-home --shell /usr/sbin/nologin "$1"' _ "$tester_name"
  fi

  # An interrupted session ends through its EXIT trap too.
  on_exit stop_wine_session
  scratch=$(mktemp -d /tmp/kelvaro-wine.XXXXXX)
  local user
  user=$(id -un)
  if [ "$EUID" -eq 0 ]; then
    chown "$tester_name:" "$scratch"
    user=$tester_name
    as_user=(setpriv --reuid="$tester_name" --regid="$(id -g "$tester_name")"
      --init-groups)
  fi
  wine_environment=(PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME="$scratch"
    USER="$user" LOGNAME="$user" LANG="$locale")
  # Every program of the session starts here, as the test user.
  as_tester true || {
    echo "The user Wine runs as, $tester_name, cannot enter $scratch." >&2
    return 1
  }

  # Xvfb picks a free display and writes its number once it accepts
  # connections.
  # -noreset: when its last program ends, as at each restart of the Wine
  # server, the display goes on as it is instead of resetting, which
  # compiles its keyboard map anew: a third of a second in an emulator.
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 "${screen_size}x24" \
    3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if ! wait_for_content "$scratch/display"; then
    # Its last words: it tries every display before it gives up, with the
    # same complaint for each.
    echo "Xvfb did not start:" >&2
    tail -n 5 "$scratch/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$scratch/display")"
  export DISPLAY

  # Disabled: the installs of Mono and Gecko that a new prefix offers, and
  # what each server's start ran that the cases need none of, in processes
  # of their own: the menu entries and file associations written for the
  # Linux desktop (winemenubuilder.exe) and the game controllers sought on
  # USB (winebus.sys), which cost each server's start processor time, most
  # of all in an emulator.
  wine_environment+=(WINEPREFIX="$scratch/prefix" WINEARCH="$architecture"
    WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe,winebus.sys=d"
    DISPLAY="$DISPLAY")
  wine_prefix=$scratch/prefix
  if [ -n "$kept_prefixes" ]; then
    take_shared_prefix "$architecture" "$kept_prefixes/$architecture"
  else
    make_prefix "$architecture" || return 1
  fi
}

# Gives the session the prefix of the architecture shared in the folder:
# a copy of its own, or with $overlay_prefixes an overlay mount whose
# writes go to the session's folder, which spares the copy.
take_shared_prefix() {
  local architecture=$1 shared=$2 started=$SECONDS
  if [ -n "$overlay_prefixes" ]; then
    mount_prefix_overlay "$shared"
    echo "Took the shared $architecture Wine prefix through an overlay, in $((SECONDS - started)) s"
  else
    cp -a "$shared" "$wine_prefix"
    echo "Copied the kept $architecture Wine prefix, in $((SECONDS - started)) s"
  fi
}

# Mounts the session's prefix as an overlay on the given one, which no one
# changes while it is mounted; the session's end unmounts it. The prefix's
# own folder belongs to its user, as Wine requires.
mount_prefix_overlay() {
  mkdir "$scratch/prefix.changes" "$scratch/prefix.work" "$wine_prefix"
  chown "$tester_name:" "$scratch/prefix.changes"
  mount -t overlay overlay -o "lowerdir=$1,upperdir=$scratch/prefix.changes,workdir=$scratch/prefix.work" \
    "$wine_prefix"
  prefix_mounted=1
}

# Makes the session's prefix, with the fonts its dialogs are drawn in.
#
# Wine makes a prefix in the boot it starts for the first program run in it
# (wineboot --init), and that program waits five minutes at most for the
# boot, a limit no setting changes; on a busy machine under emulation the
# boot can take longer. The first program is therefore one that does
# nothing, whether it runs after the boot or beside it (cmd /c exit). When
# Wine's wait ran out ("boot event wait timed out"), the boot, which goes
# on, is waited for up to our own limit: the Wine server ends once every
# program in it, the boot's included, has ended. A second program, in a
# fresh server, then shows that the prefix starts one.
make_prefix() {
  local architecture=$1
  echo "Making a $architecture Wine prefix in $wine_prefix"
  local started=$SECONDS attempt status limit=$((180 * time_scale))
  # Wine's error messages are kept for this one step: a prefix that cannot
  # be made says why only there. A prefix that fails is made once more from
  # nothing, after showing how the first try ended.
  for attempt in 1 2; do
    status=0
    as_tester env WINEDEBUG=fixme-all timeout "$limit" wine "$wine_cmd" /c exit \
      >"$scratch/wineboot.log" 2>&1 || status=$?
    if grep -q 'boot event wait timed out' "$scratch/wineboot.log"; then
      echo "Wine stopped waiting for the prefix's boot after $((SECONDS - started)) s; waiting for the boot itself"
      status=0
      as_tester timeout "$limit" wineserver -w || status=$?
      [ "$status" -ne 0 ] ||
        as_tester env WINEDEBUG=fixme-all timeout "$limit" wine "$wine_cmd" /c exit \
          >>"$scratch/wineboot.log" 2>&1 || status=$?
    fi
    [ "$status" -ne 0 ] || break
    echo "Making the prefix failed after $((SECONDS - started)) s, exit code $status; Wine said:" >&2
    sed 's/^/  /' "$scratch/wineboot.log" >&2
    [ "$attempt" -eq 1 ] || return 1
    echo "Making the prefix once more" >&2
    end_wine_server
    rm -rf "$wine_prefix"
  done
  echo "The prefix took $((SECONDS - started)) s"

  # Wine's own fonts (Tahoma for dialogs, Marlett for the title bar
  # buttons) are not found in its data folder by this build; the prefix's
  # font folder is always searched.
  local font
  for font in tahoma tahomabd marlett; do
    if [ -f "/usr/share/wine/fonts/$font.ttf" ]; then
      as_tester cp "/usr/share/wine/fonts/$font.ttf" \
        "$wine_prefix/drive_c/windows/Fonts/"
    fi
  done
}
