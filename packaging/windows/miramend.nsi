; Installer of miramend for Windows (64-bit), built by scripts/package-windows.sh
; with Debian's NSIS:
;   makensis -DMIRAMEND_VERSION=4.4.1 -DMIRAMEND_STAGE=DIR -DMIRAMEND_OUT=FILE
;            [-DMIRAMEND_TRUST_FILES] [-DMIRAMEND_DRIVER_CATALOG] [-DMIRAMEND_SIGN=SCRIPT]
;            miramend.nsi
; MIRAMEND_STAGE holds the files as the zip has them: miramend.exe,
; README.txt, etc\pki\README.txt (and the two trust files with
; MIRAMEND_TRUST_FILES), driver\ (with its signed catalog with
; MIRAMEND_DRIVER_CATALOG). MIRAMEND_SIGN names a command that signs the
; file it is given, in place; the installer and its uninstaller go through it.
; Both run silently with /S.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS Win10

!define PRODUCT "miramend"
!define PUBLISHER "Norvane"
; The executable's compiled-in trust root (MIRAMEND_TRUST_ROOT) is
; C:\Program Files\miramend: the installer puts everything there.
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The diagnostic facility registers its event source under the executable's
; base name, as GetModuleBaseName gives it.
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\miramend.exe"
!define SHORTCUT_DIR "$SMPROGRAMS\${PRODUCT}"
!define SHORTCUT "${SHORTCUT_DIR}\${PRODUCT}.lnk"

Name "${PRODUCT} ${MIRAMEND_VERSION}"
OutFile "${MIRAMEND_OUT}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${MIRAMEND_VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${MIRAMEND_VERSION} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${MIRAMEND_VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${MIRAMEND_VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${PUBLISHER}"

!ifdef MIRAMEND_SIGN
  !finalize '"${MIRAMEND_SIGN}" "%1"' = 0
  !uninstfinalize '"${MIRAMEND_SIGN}" "%1"' = 0
!endif

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "miramend"
  SetOutPath "$INSTDIR"
  File "${MIRAMEND_STAGE}/miramend.exe"
  File "${MIRAMEND_STAGE}/README.txt"

  ; The trust folders; only administrators may write under Program Files,
  ; which is what makes the trust files trustworthy.
  SetOutPath "$INSTDIR\etc\pki"
  File "${MIRAMEND_STAGE}/etc/pki/README.txt"
  CreateDirectory "$INSTDIR\etc\pki\fw-signing"
!ifdef MIRAMEND_TRUST_FILES
  File "${MIRAMEND_STAGE}/etc/pki/ca_cert_default.pem"
  SetOutPath "$INSTDIR\etc\pki\fw-signing"
  File "${MIRAMEND_STAGE}/etc/pki/fw-signing/fw_signing_cert_2030.pem"
!endif

  SetOutPath "$INSTDIR\driver"
  File "${MIRAMEND_STAGE}/driver/miramend-am62.inf"
!ifdef MIRAMEND_DRIVER_CATALOG
  File "${MIRAMEND_STAGE}/driver/miramend-am62.cat"
  ; Windows installs a driver package only with its signed catalog.
  DetailPrint "Installing the WinUSB driver package for AM62 units"
  ExecWait '"$SYSDIR\pnputil.exe" /add-driver "$INSTDIR\driver\miramend-am62.inf" /install' $0
  DetailPrint "pnputil ended with status $0"
!endif

  ; A console in the program's folder with the program on its PATH.
  SetOutPath "$INSTDIR"
  CreateDirectory "${SHORTCUT_DIR}"
  CreateShortCut "${SHORTCUT}" "$SYSDIR\cmd.exe" '/k "set "PATH=$INSTDIR;%PATH%" && miramend -h"' \
    "$INSTDIR\miramend.exe" 0 SW_SHOWNORMAL "" "Console for miramend"

  ; Event Viewer shows the lines through the executable's message table.
  WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "$INSTDIR\miramend.exe"
  WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${MIRAMEND_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\miramend.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Removes what the installer put there, except the trust files: they are the
; site's, and a new version finds them where it looks. Folders go only when
; empty, so the ones holding trust files stay. A driver package stays in the
; driver store (pnputil /delete-driver removes it).
Section "Uninstall"
  Delete "${SHORTCUT}"
  RMDir "${SHORTCUT_DIR}"
  DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  Delete "$INSTDIR\miramend.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\driver\miramend-am62.inf"
  Delete "$INSTDIR\driver\miramend-am62.cat"
  RMDir "$INSTDIR\driver"
  Delete "$INSTDIR\etc\pki\README.txt"
  RMDir "$INSTDIR\etc\pki\fw-signing"
  RMDir "$INSTDIR\etc\pki"
  RMDir "$INSTDIR\etc"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
