#!/usr/bin/env bash
# Takes pictures of the closing dialog, as the rewrite and as the missing
# file show it, under Wine in a virtual desktop (which draws title bars like
# Windows): docs/dialog-success.png and docs/dialog-missing.png.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/windows/wine_session.sh

# The desktop around the dialog that each picture keeps, in pixels.
readonly border=16

tools/install.sh imagemagick
tools/build-windows.sh
start_wine_session
program="$scratch/Kelvaro.exe"
cp build-win64/Kelvaro.exe "$program"

as_tester wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Kelvaro \
  /f >/dev/null
as_tester wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Kelvaro \
  /d 1024x768 /f >/dev/null

# Shows the dialog for a case folder, photographs it and closes it.
photograph() {
  local dialog=$1 case_dir=$2 picture=$3
  if [ "$(id -u)" -eq 0 ]; then chown -R "$tester_name:" "$case_dir"; fi
  as_tester timeout 60 wine cmd /c \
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

  xdotool key --window "$(xdotool search --name '^Kelvaro$' 2>/dev/null |
    head -n 1)" Return 2>/dev/null
  wait "$program_pid"
}

mkdir -p docs "$scratch/success/Application Data/Microsoft/FS9" \
  "$scratch/success/LocalSet/Temp" "$scratch/missing/LocalSet/Temp"
printf '[GRAPHICS]\r\n' >"$scratch/success/Application Data/Microsoft/FS9/Fs9.cfg"
photograph success "$scratch/success" docs/dialog-success.png
photograph missing "$scratch/missing" docs/dialog-missing.png
