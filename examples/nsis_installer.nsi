; An NSIS installer that ships its files as one 7z archive and unpacks it
; with the nsUnpack7z plugin, with progress on the install-files page.
;
;   makensis [-XTarget amd64-unicode] [-DPLUGINS=DIR] [-DPAYLOAD=FILE.7z]
;            [-DCHECK_FILE=NAME] [-DOUTFILE=FILE.exe] nsis_installer.nsi
;
; PLUGINS is the folder that holds x86-unicode\ and amd64-unicode\ (the
; release zip's Plugins folder, beside this script by default); PAYLOAD is
; the archive (payload.7z beside this script); CHECK_FILE a file the archive
; holds, looked for after the extraction.
Unicode true
!include LogicLib.nsh

!ifndef PLUGINS
  !define PLUGINS "${__FILEDIR__}\..\Plugins"
!endif
!ifndef PAYLOAD
  !define PAYLOAD "payload.7z"
!endif
!ifndef CHECK_FILE
  !define CHECK_FILE "README.txt"
!endif
!ifndef OUTFILE
  !define OUTFILE "example-setup.exe"
!endif

!if ${NSIS_PTR_SIZE} > 4
  !addplugindir /amd64-unicode "${PLUGINS}\amd64-unicode"
  InstallDir "$PROGRAMFILES64\Example App"
!else
  !addplugindir /x86-unicode "${PLUGINS}\x86-unicode"
  InstallDir "$PROGRAMFILES\Example App"
!endif

Name "Example App"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
ShowInstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Example App" SectionApp
  ; .onInit put the archive into $PLUGINSDIR.
  nsUnpack7z::Extract "$PLUGINSDIR\payload.7z" "$INSTDIR"
  Pop $0
  Delete "$PLUGINSDIR\payload.7z"
  ${If} $0 != "OK"
    DetailPrint "$0"
    MessageBox MB_OK|MB_ICONSTOP "The files could not be installed:$\r$\n$0" /SD IDOK
    Abort
  ${EndIf}
  ${IfNot} ${FileExists} "$INSTDIR\${CHECK_FILE}"
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${CHECK_FILE} is missing after the extraction." /SD IDOK
    Abort
  ${EndIf}
  DetailPrint "Installed into $INSTDIR"

  WriteUninstaller "$INSTDIR\uninstall.exe"
SectionEnd

; The archive goes into $PLUGINSDIR once, at the start, so that the
; directory page can show the size its files take. It is already
; compressed: NSIS stores it as it is.
Function .onInit
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  SetCompress off
  File "/oname=payload.7z" "${PAYLOAD}"
  SetCompress auto
  nsUnpack7z::GetTotalSize /KB "$PLUGINSDIR\payload.7z"
  Pop $0
  StrCpy $1 $0 6
  ${If} $1 != "error:"
    SectionSetSize ${SectionApp} $0
  ${EndIf}
FunctionEnd

; The installer made this folder for the program alone.
Section "Uninstall"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /r "$INSTDIR"
SectionEnd
