#!/usr/bin/env bash
# Takes pictures of the closing dialog under Wine in a virtual desktop (which
# draws title bars like Windows): as the rewrite, the missing file and a file
# without [GRAPHICS] show it at 96 DPI, docs/dialog-success.png,
# docs/dialog-missing.png and docs/dialog-no-graphics.png, and as the rewrite
# shows it at 144 DPI, docs/dialog-success-144dpi.png.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/windows/wine_session.sh

# The desktop around the dialog that each picture keeps, in pixels.
readonly border=16

tools/install.sh imagemagick
tools/build-windows.sh
# The X screen holds the largest desktop: the 96 DPI one's 1024x768 with 1.5
# times the pixels, as a screen of the same size has at 144 DPI.
start_wine_session build-win64 win64 1536x1152
program="$scratch/Kelvaro.exe"
cp build-win64/Kelvaro.exe "$program"

# Sets the virtual desktop's size and the screen resolution in DPI. Programs
# read both when they start, the desktop's own process among them, so the
# Wine server and its programs are stopped for the next to start afresh.
set_screen() {
  local size=$1 dpi=$2
  use_virtual_desktop "$size"
  as_tester wine "$wine_reg" add 'HKCU\Control Panel\Desktop' /v LogPixels \
    /t REG_DWORD /d "$dpi" /f >/dev/null
  restart_wine_server
}

# Shows the dialog for a case folder, photographs it and closes it.
photograph() {
  local dialog=$1 case_dir=$2 picture=$3
  if [ "$(id -u)" -eq 0 ]; then chown -R "$tester_name:" "$case_dir"; fi
  as_tester timeout 60 wine "$wine_cmd" /c \
    "set TMP=$(windows_path "$case_dir/LocalSet/Temp")\\&& $(windows_path "$program")" &
  local program_pid=$!

  local -a geometry
  # Any finding that is not as expected is shown; the test judges them.
  as_tester timeout 60 wine "$helpers/inspect_dialog.exe" "$dialog" \
    >"$case_dir.inspect" || grep -v '^ok ' "$case_dir.inspect"
  read -r -a geometry <<<"$(sed -n 's/^geometry //p' "$case_dir.inspect")"
  local left=${geometry[0]} top=${geometry[1]}
  local width=$((geometry[2] - left)) height=$((geometry[3] - top))

  # A dialog just shown may not have finished its first paint.
  sleep 1
  import -window root -crop \
    "$((width + 2 * border))x$((height + 2 * border))+$((left - border))+$((top - border))" \
    +repage "$picture"
  echo "Wrote $picture"

  # Enter goes through the X server to the window with the keyboard focus,
  # the dialog. Aimed at the dialog's window, xdotool would send the release
  # straight to that window once the press had closed it (in a virtual
  # desktop the dialog is gone at once): the X server would hold Enter down
  # and repeat it into the next dialog.
  xdotool key Return
  wait "$program_pid"
}

mkdir -p docs "$scratch/success/Application Data/Microsoft/FS9" \
  "$scratch/success/LocalSet/Temp" "$scratch/missing/LocalSet/Temp" \
  "$scratch/no-graphics/Application Data/Microsoft/FS9" \
  "$scratch/no-graphics/LocalSet/Temp"
printf '[GRAPHICS]\r\n' >"$scratch/success/Application Data/Microsoft/FS9/Fs9.cfg"
printf '[Main]\r\n' >"$scratch/no-graphics/Application Data/Microsoft/FS9/Fs9.cfg"
set_screen 1024x768 96
photograph success "$scratch/success" docs/dialog-success.png
photograph missing "$scratch/missing" docs/dialog-missing.png
photograph no-graphics "$scratch/no-graphics" docs/dialog-no-graphics.png
set_screen 1536x1152 144
photograph success "$scratch/success" docs/dialog-success-144dpi.png
