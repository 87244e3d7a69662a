# shellcheck shell=bash
# A Wine session for the Windows test and the screenshot script; sourced,
# not run. start_wine_session BUILD ARCHITECTURE [WIDTHxHEIGHT] makes a
# scratch folder, a private X display of that size (1024x768 unless given), a
# Wine prefix of the architecture (win32 or win64) owned by an unprivileged
# user (Wine run as root ignores read-only files), and a copy of the test
# helpers built in the Windows build folder BUILD; it stops all of them when
# the calling script exits.
#
# After it: $scratch (no spaces in it, for cmd lines), $helpers (the helper
# programs), $DISPLAY, as_tester to run a command as the prefix's user,
# use_virtual_desktop and restart_wine_server.
#
# Every program of the session starts in $scratch, never in the caller's
# folder: the user Wine runs as may not enter a checkout in root's or
# another user's private home, and Wine would say so on standard error.
# $KELVARO_TIME_SCALE (1 unless set) multiplies every time limit, for runs
# in an emulator.

# The unprivileged user Wine runs as when the scripts run as root.
readonly tester_name=kelvarowine
readonly time_scale=${KELVARO_TIME_SCALE:-1}

wine_environment=()
xvfb_pid=

# Runs a command as the prefix's user, in the Wine environment, in the
# scratch folder.
as_tester() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$tester_name" -- env -C "$scratch" "${wine_environment[@]}" "$@"
  else
    env -C "$scratch" "${wine_environment[@]}" "$@"
  fi
}

# The Wine name of a Unix path: drive Z: is the Unix root.
windows_path() {
  local path=$1
  printf 'Z:%s' "${path//\//\\}"
}

stop_wine_session() {
  if [ -d "${WINEPREFIX:-}" ]; then as_tester wineserver -k 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if [ -n "${scratch:-}" ]; then rm -rf "$scratch"; fi
}

# Shows the desktop's windows in one virtual desktop of the given size, as on
# a system whose title bars Windows draws, or with no virtual desktop when
# given "off". Programs started afterwards see it.
use_virtual_desktop() {
  if [ "$1" = off ]; then
    as_tester wine reg delete 'HKCU\Software\Wine\Explorer' /v Desktop \
      /f >/dev/null
  else
    as_tester wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop \
      /d Kelvaro /f >/dev/null
    as_tester wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Kelvaro \
      /d "$1" /f >/dev/null
  fi
}

# Stops the Wine server and every program in it, and starts a fresh one: a
# dialog closed on a key press leaves that key down in the server's keyboard
# state, and a dialog left open or a program that hangs must not hold up
# what comes next.
#
# A fresh server starts Wine's own services with the first program run in
# it, and they inherit that program's standard error: one of them now and
# then crashes there ("Unhandled page fault", about once in 600 cases), which
# would read as the program's output. A first command of our own, whose
# output goes to a log, starts them in a server that stays up until the next
# restart, so that they are still running when the program starts.
restart_wine_server() {
  as_tester wineserver -k 2>/dev/null || true
  as_tester wineserver -w
  as_tester wineserver -p
  as_tester wine cmd /c exit >>"$scratch/wine-services.log" 2>&1 || true
}

# Waits up to ten seconds (times the scale) for a file to be non-empty.
wait_for_content() {
  for _ in $(seq $((100 * time_scale))); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

start_wine_session() {
  local build=$1 architecture=$2 screen_size=${3:-1024x768}
  # passwd brings useradd.
  tools/install.sh wine wine64 fonts-wine xvfb xdotool passwd
  if [ "$(id -u)" -eq 0 ] && ! id "$tester_name" >/dev/null 2>&1; then
    useradd --no-create-home --shell /usr/sbin/nologin "$tester_name"
  fi

  scratch=$(mktemp -d /tmp/kelvaro-wine.XXXXXX)
  trap stop_wine_session EXIT
  if [ "$(id -u)" -eq 0 ]; then chown "$tester_name:" "$scratch"; fi
  # Every program of the session starts here, as the test user.
  as_tester true || {
    echo "The user Wine runs as, $tester_name, cannot enter $scratch." >&2
    return 1
  }

  # Xvfb picks a free display and writes its number once it accepts
  # connections.
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "${screen_size}x24" \
    3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
  xvfb_pid=$!
  if ! wait_for_content "$scratch/display"; then
    echo "Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$scratch/display")"
  export DISPLAY

  export WINEPREFIX="$scratch/prefix"
  wine_environment=(HOME="$scratch" WINEPREFIX="$WINEPREFIX"
    WINEARCH="$architecture" WINEDEBUG=-all
    WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY="$DISPLAY")
  echo "Making a $architecture Wine prefix in $WINEPREFIX"
  local started=$SECONDS
  as_tester timeout $((180 * time_scale)) wineboot -i \
    >"$scratch/wineboot.log" 2>&1 || {
    cat "$scratch/wineboot.log" >&2
    return 1
  }
  echo "The prefix took $((SECONDS - started)) s"

  # Wine's own fonts (Tahoma for dialogs, Marlett for the title bar
  # buttons) are not found in its data folder by this build; the prefix's
  # font folder is always searched.
  local font
  for font in tahoma tahomabd marlett; do
    if [ -f "/usr/share/wine/fonts/$font.ttf" ]; then
      as_tester cp "/usr/share/wine/fonts/$font.ttf" \
        "$WINEPREFIX/drive_c/windows/Fonts/"
    fi
  done

  # The helpers as the build made them, where the test user may run them.
  helpers="$scratch/helpers"
  mkdir -p "$helpers"
  local helper
  for helper in hold_file inspect_dialog clear_attributes; do
    cp "$build/tests/windows/$helper.exe" "$helpers/"
  done
}
