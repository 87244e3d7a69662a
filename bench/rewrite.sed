# The utility's four edits as a GNU sed program, for the benchmark's
# comparison; run it with LC_ALL=C so every byte is one character.
#
# A carriage return is either part of a CR LF line end or dropped, so all of
# them go.
s/\r//g
# Until the module line has been met, the module section goes in before the
# anchor section.
0,/^Kelvaro\.dll=1$/{
  /^\[GRAPHICS\]$/i\
[OldModules]\r\
Kelvaro.dll=1\r
}
s/^TrueAirspeed.*/TrueAirspeed=False/
s/^AutoCoord.*/AutoCoord=False/
s/^UnlimitedFuel.*/UnlimitedFuel=False/
# Every output line ends in CR LF.
s/$/\r/
