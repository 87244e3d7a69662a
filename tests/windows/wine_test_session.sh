#!/usr/bin/env bash
# The Wine session one test of the Windows test program runs in: the cross
# build's emulator (CMAKE_CROSSCOMPILING_EMULATOR), which CTest puts before
# each test's command. Each test gets a session of its own, so that tests run
# at once never share a keyboard, a display or a Wine server: a scratch
# folder, an X display, a copy of the build's Wine prefix (as root, an
# overlay mount of it), and Wine run as an unprivileged user when this runs
# as root (wine_session.sh). The session leaves the caller's own Wine, Wine
# server and display alone.
#
# Usage: tests/windows/wine_test_session.sh --build BUILD --prepare
#          Makes the prefix of the Windows build in BUILD, for the tests
#          that follow: Wine's prefix of the build's architecture with the
#          settings every test has, in BUILD/wine-prefixes; keeps the one
#          there when the same Wine and scripts made it.
#        tests/windows/wine_test_session.sh --build BUILD TEST_PROGRAM [ARG...]
#          Runs the test program in a session of its own, with the program
#          under test (its --exe) and the installer (its --installer)
#          copied into the session, and asks it to check what the session
#          set: the Windows version, the code pages and the screen size.
#          The pictures its --pictures FOLDER asks for are written in the
#          session and copied to FOLDER.
#
# A test's properties may ask for a locale ($KELVARO_WINE_LOCALE, C.UTF-8
# unless set; ru_RU.UTF-8 for a Russian Windows), another Windows version
# ($KELVARO_WINE_WINDOWS, as winecfg names it) and, for a 32-bit build, a
# 64-bit (WoW64) prefix ($KELVARO_WINE_ARCHITECTURE=win64), made by
# --prepare with the same setting. The documents' pictures ask for a
# virtual desktop ($KELVARO_WINE_DESKTOP, WIDTHxHEIGHT), in which Wine draws
# a desktop around the windows as Windows does, and a screen resolution
# ($KELVARO_WINE_DPI, 96 unless set).
#
# Wine's X11 driver leaves each window to a window manager, of which the
# session has none, and then waits up to two seconds at each dialog's close
# for one to withdraw it: the prefix's windows are unmanaged, and Wine draws
# their title bars, close box included, itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/windows/wine_session.sh

if [ "${1:-}" != --build ] || [ $# -lt 3 ]; then
  echo "Usage: $0 --build BUILD --prepare | --build BUILD TEST_PROGRAM [ARG...]" >&2
  exit 2
fi
readonly build_folder=$2
shift 2
readonly prefixes=$build_folder/wine-prefixes
readonly desktop=${KELVARO_WINE_DESKTOP:-} dpi=${KELVARO_WINE_DPI:-96}
[[ $desktop =~ ^([1-9][0-9]*x[1-9][0-9]*)?$ ]] || {
  echo "KELVARO_WINE_DESKTOP is '$desktop', not WIDTHxHEIGHT." >&2
  exit 2
}
[[ $dpi =~ ^[1-9][0-9]{1,2}$ ]] || {
  echo "KELVARO_WINE_DPI is '$dpi', not a resolution in dots per inch." >&2
  exit 2
}
readonly screen=${desktop:-1024x768}
case $(pe_machine "$build_folder/tests/windows/kelvaro_windows_tests.exe"),${KELVARO_WINE_ARCHITECTURE:-} in
  8664, | 8664,win64 | 014c,win64) readonly windows_architecture=win64 ;;
  014c, | 014c,win32) readonly windows_architecture=win32 ;;
  8664,* | 014c,*)
    echo "No $KELVARO_WINE_ARCHITECTURE prefix for the build in $build_folder." >&2
    exit 2
    ;;
  *) echo "$build_folder holds no Windows build." >&2 && exit 2 ;;
esac
# The Windows version the prefix reports, as winecfg names it: the oldest
# the program is for on the architecture, XP for 32-bit and XP x64 for
# 64-bit; and the version each reports (RtlGetVersion).
if [ "$windows_architecture" = win64 ]; then
  readonly prefix_windows=winxp64
else
  readonly prefix_windows=winxp
fi
readonly session_windows=${KELVARO_WINE_WINDOWS:-$prefix_windows}
declare -rA windows_version_numbers=([win2k]=5.0 [winxp]=5.1 [winxp64]=5.2 [win7]=6.1)
[ -n "${windows_version_numbers[$session_windows]+set}" ] || {
  echo "No Windows version named '$session_windows' (${!windows_version_numbers[*]})." >&2
  exit 2
}
# The code pages Wine takes from each locale: ANSI and OEM.
readonly session_locale=${KELVARO_WINE_LOCALE:-C.UTF-8}
declare -rA locale_code_pages=([C.UTF-8]="1252,437" [ru_RU.UTF-8]="1251,866")
[ -n "${locale_code_pages[$session_locale]+set}" ] || {
  echo "No code pages known for the locale '$session_locale' (${!locale_code_pages[*]})." >&2
  exit 2
}

if [ "$1" = --prepare ]; then
  # A prefix made by the same Wine and the same scripts is kept; any other
  # is made anew. The shared copy is made only once the prefix is complete,
  # so that a test never takes half a prefix.
  readonly prefix=$prefixes/$windows_architecture
  made_by=$(/usr/bin/wine --version 2>/dev/null || echo "no Wine")
  made_by+=" $(cat tests/windows/wine_test_session.sh tests/windows/wine_session.sh |
    sha256sum | cut -d' ' -f1)"
  if [ -d "$prefix" ] && [ "$(cat "$prefix.made-by" 2>/dev/null)" = "$made_by" ]; then
    echo "The $windows_architecture prefix in $prefix is current."
    exit 0
  fi
  mkdir -p "$prefixes"
  rm -rf "$prefix" "$prefix.new" "$prefix.made-by"
  start_wine_session "$windows_architecture" "$screen"
  import_registry '[HKEY_CURRENT_USER\Software\Wine]' "Version=$prefix_windows" \
    '[HKEY_CURRENT_USER\Software\Wine\X11 Driver]' Managed=N
  end_wine_server
  cp -a "$wine_prefix" "$prefix.new"
  rm -f "$prefix.new/wineserver"
  mv "$prefix.new" "$prefix"
  printf '%s\n' "$made_by" >"$prefix.made-by"
  exit 0
fi

[ -d "$prefixes/$windows_architecture" ] || {
  echo "No Wine prefix in $prefixes/$windows_architecture: the test windows.prefix (windows.wow64_prefix for WoW64) makes it." >&2
  exit 1
}
readonly test_program=$1
shift
kept_prefixes=$prefixes
# As root, the session sees the build's prefix through an overlay mount of
# its own, sparing each test a copy of it.
[ "$EUID" -ne 0 ] || overlay_prefixes=1
locale_option=()
[ "$session_locale" = C.UTF-8 ] || locale_option=(--locale "$session_locale")
start_wine_session ${locale_option[@]+"${locale_option[@]}"} \
  "$windows_architecture" "$screen"
settings=()
if [ "$session_windows" != "$prefix_windows" ]; then
  settings+=('[HKEY_CURRENT_USER\Software\Wine]' "Version=$session_windows")
fi
if [ -n "$desktop" ]; then
  settings+=('[HKEY_CURRENT_USER\Software\Wine\Explorer]' Desktop=Default
    '[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]' "Default=$desktop")
fi
if [ "$dpi" -ne 96 ]; then
  settings+=('[HKEY_CURRENT_USER\Control Panel\Desktop]'
    "LogPixels=dword:$(printf %08x "$dpi")")
fi
[ ${#settings[@]} -eq 0 ] || import_registry "${settings[@]}"
# The desktop's own process reads its size and resolution when it starts,
# which the import's program may have made it do.
if [ -n "$desktop" ] || [ "$dpi" -ne 96 ]; then end_wine_server; fi

# The programs run as copies in the session, which the user Wine runs as
# may read, under their own names: the title of the dialog is the program's
# file name.
mkdir "$scratch/programs"
cp "$test_program" "$scratch/programs/"
arguments=()
pictures=
while [ $# -gt 0 ]; do
  if { [ "$1" = --exe ] || [ "$1" = --installer ]; } && [ $# -ge 2 ]; then
    cp "$2" "$scratch/programs/"
    arguments+=("$1" "$(windows_path "$scratch/programs/$(basename "$2")")")
    shift 2
  elif [ "$1" = --pictures ] && [ $# -ge 2 ]; then
    pictures=$2
    mkdir "$scratch/pictures"
    [ "$EUID" -ne 0 ] || chown "$tester_name:" "$scratch/pictures"
    arguments+=(--pictures "$(windows_path "$scratch/pictures")")
    shift 2
  else
    arguments+=("$1")
    shift
  fi
done
status=0
as_tester wine "$scratch/programs/$(basename "$test_program")" "${arguments[@]}" \
  --expect-windows "${windows_version_numbers[$session_windows]}" \
  --expect-code-pages "${locale_code_pages[$session_locale]}" \
  --expect-screen "$screen" || status=$?
if [ -n "$pictures" ]; then
  mkdir -p "$pictures"
  find "$scratch/pictures" -name '*.bmp' -exec cp -t "$pictures" {} +
fi
exit "$status"
