; The installer of the window and the two command-line programs beside it:
; orbeline-setup-x64.exe.
;   makensis -DSTAGE=folder -DOUTFILE=path\orbeline-setup-x64.exe installer.nsi
; STAGE holds orbeline-update.exe, orbeline-flash.exe, orbeline-tftpd.exe and
; README.txt.
; For every user of the PC (Program Files, the common Start menu), with an
; uninstaller that Windows lists under installed apps. "/S" installs and
; uninstalls without a question.
;
; The folder goes onto the installing user's PATH (HKCU\Environment), so that
; a command prompt finds orbeline-flash and orbeline-tftpd; the uninstaller
; takes that entry away again, and only when the installer put it there.
;
; The Start-menu shortcut starts the program in its own folder; a program
; started there works in the user's Documents\Orbeline instead (made on first
; start), where the operator puts "1.dat" and "2.dat".
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include LogicLib.nsh
!include WinMessages.nsh
!include WordFunc.nsh

!define PRODUCT "Orbeline Update Tool"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrbelineUpdateTool"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

; A PATH longer than NSIS's strings would come back cut short and be written
; so: such a PATH is left alone, and the read-me's full paths still work.
Function AddToPath
  ClearErrors
  ReadRegStr $0 HKCU "Environment" "Path"
  ${If} ${Errors}
    StrCpy $2 0
    ${Do}
      EnumRegValue $1 HKCU "Environment" $2
      ${IfThen} $1 == "" ${|} ${ExitDo} ${|}
      ${If} $1 == "Path"
        DetailPrint "PATH left as it is: too long to be changed here"
        Return
      ${EndIf}
      IntOp $2 $2 + 1
    ${Loop}
    StrCpy $0 ""
  ${EndIf}
  StrLen $1 $0
  StrLen $2 $INSTDIR
  IntOp $1 $1 + $2
  ${If} $1 >= ${NSIS_MAX_STRLEN}
    DetailPrint "PATH left as it is: too long to be changed here"
    Return
  ${EndIf}
  ${If} $0 == ""
    StrCpy $1 "$INSTDIR"
  ${Else}
    ${WordAdd} "$0" ";" "+$INSTDIR" $1
  ${EndIf}
  ${If} $1 != $0
    WriteRegExpandStr HKCU "Environment" "Path" "$1"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "PathEntryAdded" 1
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
FunctionEnd

Function un.RemoveFromPath
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "PathEntryAdded"
  ${IfThen} $0 != 1 ${|} Return ${|}
  ClearErrors
  ReadRegStr $0 HKCU "Environment" "Path"
  ${IfThen} ${Errors} ${|} Return ${|}
  ${un.WordAdd} "$0" ";" "-$INSTDIR" $1
  ${If} $1 != $0
    ${If} $1 == ""
      DeleteRegValue HKCU "Environment" "Path"
    ${Else}
      WriteRegExpandStr HKCU "Environment" "Path" "$1"
    ${EndIf}
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "${STAGE}/orbeline-update.exe"
  File "${STAGE}/orbeline-flash.exe"
  File "${STAGE}/orbeline-tftpd.exe"
  File "${STAGE}/README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The shortcut's working folder is $OUTDIR, the program's own.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\orbeline-update.exe" "" "$INSTDIR\orbeline-update.exe" 0
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Orbeline"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orbeline-update.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  Call AddToPath
SectionEnd

Section "Uninstall"
  ; What the operator made (Documents\Orbeline, the images, the logs) stays.
  Call un.RemoveFromPath
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\orbeline-update.exe"
  Delete "$INSTDIR\orbeline-flash.exe"
  Delete "$INSTDIR\orbeline-tftpd.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
