; The Windows installer: a per-user install of Velquin Backup, without
; administrator rights, into %LOCALAPPDATA%\Programs\Velquin Backup, with a
; Start-menu entry and an uninstall entry in the user's part of the registry.
; The uninstaller stops a running agent and removes the program, its Run
; value, shortcuts and Send To entries; the user's configuration and key stay
; unless "Also remove my settings" is ticked (or /PURGE given). Both run
; silently with /S.
;
; Built with Debian's makensis by the Windows build's `installer` target:
;   makensis -DVERSION=X.Y.Z -DBIN_DIR=DIR -DICON=FILE -DOUTFILE=FILE velquin-backup.nsi

; A 64-bit installer for the 64-bit program.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define APP_NAME "Velquin Backup"
!define PUBLISHER "Velquin"
!define EXE "velquin-backup.exe"
; Names the agent itself uses (the Run value, its shortcuts, Send To).
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
!define SHORTCUT "${APP_NAME}.lnk"
!define SENDTO_1 "Send to Velquin.lnk"
!define SENDTO_2 "Send to Velquin and copy a link.lnk"
; The configuration folder (configuration and sealed key), the log's and
; the private copy made by a program started from elsewhere.
!define SETTINGS_DIR "$APPDATA\velquin-stoweld"
!define LOCAL_DIR "$LOCALAPPDATA\velquin-stoweld"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
Icon "${ICON}"
UninstallIcon "${ICON}"
BrandingText "${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks every running agent of this user (an installed or a private copy:
; the names differ only in case) to quit as taskkill without /F does, which
; lets it save what it was doing, and waits up to 15 s for the installed
; program to be free (its file cannot be replaced or removed while it runs).
!macro StopAgent un
Function ${un}StopAgent
  nsExec::Exec 'taskkill /IM ${EXE}'
  Pop $0
  StrCpy $1 0
  ${DoWhile} $1 < 30
    ClearErrors
    FileOpen $2 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $2
      ${Break}
    ${EndIf}
    ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
      ${Break}
    ${EndIf}
    Sleep 500
    IntOp $1 $1 + 1
  ${Loop}
FunctionEnd
!macroend
!insertmacro StopAgent ""
!insertmacro StopAgent "un."

Section "-Program"
  SetShellVarContext current
  Call StopAgent
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\${EXE}"
  File "${BIN_DIR}\vqs.exe"
  File "/oname=velquin.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\velquin.ico" 0 \
    SW_SHOWNORMAL "" "Velquin Backup - automatic, encrypted folder backup"

  ; The uninstall entry; InstallLocation is how the agent knows it is the
  ; installed program.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velquin.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "URLInfoAbout" "https://velquin.com/"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "-un.Program"
  SetShellVarContext current
  Call un.StopAgent
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  Delete "$DESKTOP\${SHORTCUT}"
  Delete "$SMPROGRAMS\${SHORTCUT}"
  Delete "$SENDTO\${SENDTO_1}"
  Delete "$SENDTO\${SENDTO_2}"
  ; A private copy left by a program once started from elsewhere.
  Delete "${SETTINGS_DIR}\bin\Velquin-Backup.exe"
  Delete "${SETTINGS_DIR}\bin\Velquin-Backup.exe.new"
  Delete "${SETTINGS_DIR}\bin\velquin.ico"
  RMDir "${SETTINGS_DIR}\bin"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\vqs.exe"
  Delete "$INSTDIR\velquin.ico"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.Also remove my settings" SecSettings
  SetShellVarContext current
  RMDir /r "${SETTINGS_DIR}"
  RMDir /r "${LOCAL_DIR}"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/PURGE" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecSettings} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
