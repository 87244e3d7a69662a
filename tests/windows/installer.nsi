; An add-on's installer, the way users get the program: it unpacks
; Kelvaro.exe into the folder /D= names, runs it, waits for it and passes its
; exit code on as its own, so that a test sees the exit code the installer
; received. Built by tests/windows/make_installer.sh, which defines PROGRAM
; (the program to ship), OUTFILE and, for a 64-bit installer, AMD64.
Unicode true
!ifdef AMD64
Target amd64-unicode
!endif
Name "Kelvaro"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall silent
InstallDir "$TEMP\Kelvaro"

; The exit code the installer ends with when it could not start the program.
!define NotStarted 255

Section
  SetOutPath "$INSTDIR"
  File "/oname=Kelvaro.exe" "${PROGRAM}"
  ClearErrors
  ExecWait '"$INSTDIR\Kelvaro.exe"' $0
  IfErrors 0 +2
    StrCpy $0 ${NotStarted}
  SetErrorLevel $0
SectionEnd
