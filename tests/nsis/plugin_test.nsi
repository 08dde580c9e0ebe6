; The plugin's test installer, driven by its command line:
;   plugin-test.exe [/S] /ARCHIVE=FILE /DEST=DIR /RESULT=FILE [/CANCEL] [/YES] [/LISTONLY]
; It writes what the plugin pushed, one line each, to RESULT (UTF-16LE),
; and a last line to show that the script went on. /CANCEL enables the
; Cancel button on the install-files page, /LISTONLY sets SetDetailsPrint
; listonly before the extraction.
;   makensis -DPLUGIN_DIR=DIR (holding x86-unicode/ and amd64-unicode/) -DOUTFILE=FILE [-XTarget amd64-unicode] plugin_test.nsi
Unicode true
!include FileFunc.nsh
!include LogicLib.nsh
!if ${NSIS_PTR_SIZE} > 4
!addplugindir /amd64-unicode "${PLUGIN_DIR}/amd64-unicode"
!else
!addplugindir /x86-unicode "${PLUGIN_DIR}/x86-unicode"
!endif
Name "nsUnpack7z Test"
Caption "nsUnpack7z Test"
OutFile "${OUTFILE}"
RequestExecutionLevel user
AutoCloseWindow true
ShowInstDetails show
InstallColors /windows
Page instfiles

Section
  ${GetParameters} $R0
  ${GetOptions} $R0 "/ARCHIVE=" $0
  ${GetOptions} $R0 "/DEST=" $1
  ${GetOptions} $R0 "/RESULT=" $2
  ${GetOptions} $R0 "/CANCEL" $R1
  ${IfNot} ${Errors}
    GetDlgItem $R2 $HWNDPARENT 2
    EnableWindow $R2 1
  ${EndIf}
  FileOpen $9 $2 w
  FileWriteUTF16LE $9 "started$\r$\n"
  DetailPrint "Unpacking $0 into $1"
  ${GetOptions} $R0 "/LISTONLY" $R1
  ${IfNot} ${Errors}
    SetDetailsPrint listonly
  ${EndIf}
  nsUnpack7z::GetTotalSize $0
  Pop $3
  FileWriteUTF16LE $9 "total: $3$\r$\n"
  ${GetOptions} $R0 "/YES" $R1
  ${If} ${Errors}
    nsUnpack7z::Extract $0 $1
  ${Else}
    nsUnpack7z::Extract /YES $0 $1
  ${EndIf}
  Pop $3
  FileWriteUTF16LE $9 "extract: $3$\r$\n"
  FileWriteUTF16LE $9 "went on$\r$\n"
  FileClose $9
SectionEnd
