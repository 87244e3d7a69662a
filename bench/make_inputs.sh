#!/usr/bin/env bash
# Writes the benchmark's input files into a folder:
#   realistic.cfg  about 16 KiB laid out like a simulator's configuration;
#   synthetic-32M.cfg, synthetic-256M.cfg  lines of about 30 bytes with
#   section headers, the anchor section and lines the rules rewrite;
#   long-lines-32M.cfg  the same with lines of about 100 bytes.
# Usage: bench/make_inputs.sh FOLDER
set -euo pipefail

folder=$1
mkdir -p "$folder"

# Prints the configuration with LF line ends; the caller converts them.
realistic_lines() {
  cat <<'EOF'
[VERSION]
Major=9
Minor=1
Build=60905

[MAIN]
User Objects=Airplane, Helicopter
SimObjectPaths.0=SimObjects\Airplanes
SimObjectPaths.1=SimObjects\Rotorcraft
SimObjectPaths.2=SimObjects\GroundVehicles
SimObjectPaths.3=SimObjects\Boats
Location=0,0,1024,768,\\.\DISPLAY1
Maximized=1
HideInfo=0
ProcSpeed=2450
PerfBucket=7
FIBER_FRAME_TIME_FRACTION=0.33
DisablePreload=1
WideViewAspect=True

[PANELS]
UNITS=1
DEFAULT_VIEW=0
QUICKTIPS=1
IMAGE_QUALITY=1
PANEL_OPACITY=100
PANEL_MASKING=1
PANEL_STRETCH=0
ZOOM_LEVEL=1.00

[CONTROLS]
Controls_Default=Standard
Controls_Current=Standard
KBCheck=1
ForceFeedback=0
StickSensitivity=64
NullZone=8

[SOUND]
SOUND=1
SOUND_QUALITY=2
SOUND_LOD=1
ENGINE=80
COCKPIT=80
ENVIRONMENT=80
UI=80
VOICE=80
AmbientUIMusic=0
AmbientUIMusicVolume=-6.000000
PrimaryDevice={00000000-0000-0000-0000-000000000000}
VoiceDevice={00000000-0000-0000-0000-000000000000}

[DISPLAY]
TEXTURE_BANDWIDTH_MULT=40
UPPER_FRAMERATE_LIMIT=30
WideViewAspect=True
TextureMaxLoad=9
InfoLowerLeftColor=255,0,0
InfoLowerRightColor=255,0,0
InfoUpperRightColor=255,0,0
InfoUpperLeftColor=255,0,0
InfoBrakesEnable=True
InfoParkingBrakesEnable=True
InfoPauseEnable=True
InfoSlewEnable=True
InfoStallEnable=True
InfoOverspeedEnable=True
ChangeTime=4.000000
TransitionTime=4.000000
RUNWAY_LIGHTS_SURFACE_SCALAR=1.2
RUNWAY_LIGHTS_VASI_SCALAR=1.0
RUNWAY_LIGHTS_APPROACH_SCALAR=1.0
RUNWAY_LIGHTS_STROBE_SCALAR=1.3

[DISPLAY.Device.Primary Display Adapter.0]
Mode=1920x1080x32
TriLinear=1
Anisotropic=1
AntiAlias=1
TextureFilter=2
MipBias=6
VideoMemory=512

[GRAPHICS]
SEE_SELF=1
EFFECTS_QUALITY=2
TEXTURE_QUALITY=3
AIRCRAFT_SHADOWS=1
AIRCRAFT_TEXTURE=1
AIRCRAFT_REFLECT=1
NUM_LIGHTS=8
GROUND_SHADOWS=0
LANDING_LIGHTS=1
COCKPIT_HIGH_LOD=1
AC_TEXTURE_SIZE=1024
TEXTURE_MAX_LOAD=1024
IMAGE_QUALITY=0
D3D_DEVICE=0
FULL_SCREEN=1
ENABLE_ANIMATIONS=1

[SCENERY]
LENSFLARE=1
DYNAMIC_SCENERY=1
DYNAMIC_SCENERY_DENSITY=3
DENSITY=4
MESH_COMPLEXITY=100
MESH_RESOLUTION=21
TEXTURE_RESOLUTION=29
WATER_EFFECTS=2
AUTOGEN_DENSITY=3
TERRAIN_EXTENDED_TEXTURES=1
DETAIL_TEXTURE=2

[WEATHER]
CLOUD_DRAW_DISTANCE=6
CLOUD_COVERAGE_DENSITY=8
THERMAL_VISUALS=0
DETAILED_CLOUDS=1
CLOUD_SHADOWS=1
DYNAMIC_WEATHER=2
DOWNLOAD_WINDS=0
WeatherServerAddress=weather.invalid
WeatherServerPort=80

[TrafficManager]
AirlineDensity=30
GADensity=20
FreewayDensity=10
ShipsAndFerries=10
LeisureBoats=10
IFROnly=0

[REALISM]
CrashTolerance=1.000000
GyroEffects=True
TorqueEffects=True
PFactor=True
GyroDrift=False
LightsBurnOut=False
ManualLights=False
CrashDetection=True
CrashWithDyn=True
GEffects=True
RealMixture=True
StressDamage=False
TrueAirspeed=True
AutoCoord=True
UnlimitedFuel=True
AutoRudder=False
RealisticLanding=True

[SIM]
SYSCLOCK=1
PAUSE_ON_LOST_FOCUS=0
AUTO_PAUSE_ON_TASK_SWITCH=0
SimRate=1.000000

[Slewing]
SlewRotateX=0
SlewRotateY=0
SlewRotateZ=0
SlewTranslateX=0
SlewTranslateY=0
SlewTranslateZ=0

[ATC]
ShowATCText=1
UsePilotVoice=1
PilotVoice=-1
AutoOpenAirTrafficWindow=0
Callsign=N1234X
AirlineCallSign=
FlightNumber=

[JOYSTICK_MAIN]
Joystick=1
Calibrated=1
Deadzone=5
EOF
  # Button and axis assignments: the long, regular part of such a file.
  local events=(ELEV_TRIM_DN ELEV_TRIM_UP FLAPS_INCR FLAPS_DECR BRAKES
    GEAR_TOGGLE PAN_VIEW VIEW_MODE AP_MASTER THROTTLE_CUT)
  echo
  echo "[BUTTONS_JOYSTICK_MAIN]"
  for button in $(seq 0 31); do
    echo "BUTTON_DOWN_${button}=${events[button % 10]},0"
    echo "BUTTON_REPEAT_${button}=${events[(button + 3) % 10]},0"
  done
  echo
  echo "[AXIS_JOYSTICK_MAIN]"
  local axes=(AXIS_AILERONS_SET AXIS_ELEVATOR_SET AXIS_RUDDER_SET
    AXIS_THROTTLE_SET AXIS_PROPELLER_SET AXIS_MIXTURE_SET)
  for axis in $(seq 0 5); do
    echo "AXIS_EVENT_0${axis}=${axes[axis]}"
    echo "AXIS_SCALE_0${axis}=127"
    echo "AXIS_NULLZONE_0${axis}=$((axis * 4))"
  done
  echo
  echo "[Trusted]"
  for gauge in $(seq 1 160); do
    printf 'C:\\Games\\Sim\\Aircraft\\Type%02d\\Panel\\Gauge%03d.gau.abcd%04d=1\n' \
      $((gauge % 17)) "$gauge" "$gauge"
  done
  for window in $(seq 0 15); do
    echo
    echo "[Window.${window}]"
    echo "Undocked=0"
    echo "Position=$((window * 64)),$((window * 48)),800,600"
    echo "View=Cockpit"
    echo "Zoom=1.00"
  done
}

# The realistic file with CR LF line ends, cut after the first whole line at
# or past 16 KiB.
realistic_lines | awk 'BEGIN { ORS = "\r\n" }
  !done { print; size += length($0) + 2; done = size >= 16384 }' \
  >"$folder/realistic.cfg"
[ "$(wc -c <"$folder/realistic.cfg")" -ge 16384 ] ||
  { echo "realistic.cfg came out short" >&2; exit 1; }

# Lines of 30 bytes with their line end, mostly CR LF and every seventh LF
# alone; a section header every 64 lines, a rewritten setting every few
# hundred, the anchor section every 100,003 lines, and the module line once,
# a third of the way in, so that the anchors after it get no insertion.
# A second argument pads the key lines to that many bytes before the line
# end, for an input of long lines.
synthetic() {
  local bytes=$1 width=${2:-28}
  awk -v target="$bytes" -v width="$width" 'BEGIN {
    ORS = ""
    moduleLine = int(target / (width + 2) / 3)
    filler = sprintf("%*s", width, "")
    gsub(/ /, "v", filler)
    for (number = 1; size < target; ++number) {
      if (number % 64 == 1) line = sprintf("[Section%06d]", number / 64)
      else if (number % 100003 == 0) line = "[GRAPHICS]"
      else if (number == moduleLine) line = "Kelvaro.dll=1"
      else if (number % 397 == 0) line = "TrueAirspeed=1"
      else if (number % 409 == 0) line = "AutoCoord=True"
      else if (number % 419 == 0) line = "UnlimitedFuel=1"
      else {
        line = sprintf("Key%07d=Value%012.0f", number, number * 7919)
        line = line substr(filler, 1, width - length(line))
      }
      end = number % 7 == 0 ? "\n" : "\r\n"
      print line end
      size += length(line) + length(end)
    }
  }'
}

synthetic $((32 << 20)) >"$folder/synthetic-32M.cfg"
synthetic $((256 << 20)) >"$folder/synthetic-256M.cfg"
# Lines of 100 bytes: with the 30-byte ones, they tell the cost of a line
# from the cost of a byte.
synthetic $((32 << 20)) 98 >"$folder/long-lines-32M.cfg"
