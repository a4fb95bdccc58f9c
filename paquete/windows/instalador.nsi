; The Windows installer: a first installation into the folder the user picks, an update in place
; of the installation whose service is registered, and the uninstaller. Built by CMake (target
; `package` of the Windows build), which gives it:
;   VERSION     the program's build version
;   NUMERICA    the same as four numbers for the file's properties (0.0.0.0 for a development build)
;   CONTENIDO   the folder that becomes `programa` (moskela.exe, mariadb, php, app, pantallas)
;   SALIDA      the installer's path
;   FIRMAR      optional: a command that signs the file named by its last argument in place
Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; A file that cannot be written: in silent mode NSIS skips it and sets the error flag, which the
; installation checks after the copy and ends with the reason (with the skip forbidden, a silent
; installer ends at once with code 2 and no word of why).
AllowSkipFiles on

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define NOMBRE "Punto de venta"
!define SERVICIO "SYSTEM\CurrentControlSet\Services\PuntoDeVenta"
!define DESINSTALAR "Software\Microsoft\Windows\CurrentVersion\Uninstall\PuntoDeVenta"
!define EDITOR "Punto de venta"
!define POR_OMISION "$PROGRAMFILES64\PuntoDeVenta"

Name "${NOMBRE}"
OutFile "${SALIDA}"
InstallDir "${POR_OMISION}"
BrandingText "${NOMBRE} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${NUMERICA}"
VIFileVersion "${NUMERICA}"
VIAddVersionKey /LANG=1034 "ProductName" "${NOMBRE}"
VIAddVersionKey /LANG=1034 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1034 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1034 "CompanyName" "${EDITOR}"
VIAddVersionKey /LANG=1034 "FileDescription" "Instalador del servidor de la sucursal"
VIAddVersionKey /LANG=1034 "LegalCopyright" "${EDITOR}"

!ifdef FIRMAR
!finalize '${FIRMAR} "%1"'
!uninstfinalize '${FIRMAR} "%1"'
!endif

!define MUI_ABORTWARNING
!define MUI_PAGE_CUSTOMFUNCTION_PRE SaltarCarpeta
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

Var Servicio      ; the folder of the installation whose service is registered, or empty
Var Actualiza     ; 1 when a program is already in $INSTDIR
Var Bitacora      ; datos\logs\instalador.log

; The folder after "--carpeta" in the registered service's command line (written by the program
; with Windows' quoting rules), in $R0; empty when there is no service or no such argument.
!macro CARPETA_DEL_SERVICIO un
Function ${un}CarpetaDelServicio
  Push $R1
  Push $R2
  Push $R3
  StrCpy $R0 ""
  SetRegView 64
  ReadRegStr $R1 HKLM "${SERVICIO}" "ImagePath"
  ${If} $R1 != ""
    StrLen $R2 $R1
    StrCpy $R3 0
    ${Do}
      ${If} $R3 >= $R2
        StrCpy $R1 ""
        ${Break}
      ${EndIf}
      StrCpy $R0 $R1 11 $R3
      ${If} $R0 == " --carpeta "
        IntOp $R3 $R3 + 11
        StrCpy $R1 $R1 "" $R3
        ${Break}
      ${EndIf}
      IntOp $R3 $R3 + 1
    ${Loop}
    StrCpy $R0 ""
    ${If} $R1 != ""
      StrCpy $R2 $R1 1
      ${If} $R2 == '"'
        ; Quoted: up to the closing quote; a doubled backslash before it stands for one.
        StrCpy $R1 $R1 "" 1
        StrLen $R2 $R1
        StrCpy $R3 0
        ${Do}
          ${IfThen} $R3 >= $R2 ${|} ${Break} ${|}
          StrCpy $R0 $R1 1 $R3
          ${IfThen} $R0 == '"' ${|} ${Break} ${|}
          IntOp $R3 $R3 + 1
        ${Loop}
        StrCpy $R0 $R1 $R3
        StrCpy $R1 $R0 "" -2
        ${If} $R1 == "\\"
          StrCpy $R0 $R0 -1
        ${EndIf}
      ${Else}
        StrCpy $R0 $R1
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ; "C:\PuntoDeVenta\" and "C:\PuntoDeVenta" are the same folder.
  ${Do}
    StrCpy $R1 $R0 "" -1
    StrLen $R2 $R0
    ${If} $R1 != "\"
    ${OrIf} $R2 <= 3
      ${Break}
    ${EndIf}
    StrCpy $R0 $R0 -1
  ${Loop}
  Pop $R3
  Pop $R2
  Pop $R1
FunctionEnd
!macroend
!insertmacro CARPETA_DEL_SERVICIO ""
!insertmacro CARPETA_DEL_SERVICIO "un."

; Appends a line to the installer's log, as UTF-8, and to the details.
!macro ANOTAR un
Function ${un}Anotar
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  DetailPrint "$R0"
  ${If} $Bitacora != ""
    ClearErrors
    FileOpen $R1 "$Bitacora" a
    ${IfNot} ${Errors}
      FileSeek $R1 0 END
      StrCpy $R0 "$R0$\r$\n"
      System::Alloc 8192
      Pop $R2
      System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w R0, i -1, p R2, i 8192, p 0, p 0) i .R3'
      ${If} $R3 > 1
        IntOp $R3 $R3 - 1
        System::Call 'kernel32::WriteFile(p R1, p R2, i R3, *i .R3, p 0)'
      ${EndIf}
      System::Free $R2
      FileClose $R1
    ${EndIf}
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd
!macroend
!insertmacro ANOTAR ""
!insertmacro ANOTAR "un."

; Ends the installer with `mensaje` and exit code 1; the message goes to the log, and in a
; session with a user to a message box too.
!macro FALLAR mensaje
  Push "Error: ${mensaje}"
  Call Anotar
  IfSilent +2
  MessageBox MB_ICONSTOP|MB_OK "${mensaje}"
  SetErrorLevel 1
  Quit
!macroend

; Runs `linea` with its output added to the log; each line of it also goes to the details,
; read as UTF-8. Leaves the exit code in $R0.
Function CorrerAnotando
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  Push $R6
  ; Where this run's output begins in the log.
  StrCpy $R5 0
  ClearErrors
  FileOpen $R1 "$Bitacora" r
  ${IfNot} ${Errors}
    FileSeek $R1 0 END $R5
    FileClose $R1
  ${EndIf}
  ExecWait '"$SYSDIR\cmd.exe" /d /c "$R0 >>"$Bitacora" 2>&1"' $R6
  ${If} ${Errors}
    StrCpy $R6 -1
  ${EndIf}
  ClearErrors
  FileOpen $R1 "$Bitacora" r
  ${IfNot} ${Errors}
    FileSeek $R1 $R5 SET
    System::Alloc ${NSIS_MAX_STRLEN}
    Pop $R2
    StrCpy $R3 0  ; bytes in the line so far
    ${Do}
      ClearErrors
      FileReadByte $R1 $R4
      ${IfThen} ${Errors} ${|} StrCpy $R4 -1 ${|}
      ${If} $R4 = -1
      ${OrIf} $R4 = 10
        ${If} $R3 > 0
          IntOp $R0 $R2 + $R3
          System::Call '*$R0(&i1 0)'
          System::Call 'kernel32::MultiByteToWideChar(i 65001, i 0, p R2, i -1, w .R0, i ${NSIS_MAX_STRLEN})'
          DetailPrint "$R0"
        ${EndIf}
        StrCpy $R3 0
        ${IfThen} $R4 = -1 ${|} ${Break} ${|}
      ${ElseIf} $R4 <> 13
      ${AndIf} $R3 < 1000
        IntOp $R0 $R2 + $R3
        System::Call '*$R0(&i1 R4)'
        IntOp $R3 $R3 + 1
      ${EndIf}
    ${Loop}
    System::Free $R2
    FileClose $R1
  ${EndIf}
  StrCpy $R0 $R6
  Pop $R6
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    IfSilent +2
    MessageBox MB_ICONSTOP|MB_OK "El punto de venta necesita Windows de 64 bits."
    SetErrorLevel 1
    Quit
  ${EndIf}
  SetRegView 64
  Call CarpetaDelServicio
  StrCpy $Servicio $R0
  ; An update goes to the installation that is running, never to a guessed folder: with a
  ; service registered, a folder given (/D=) must be that one.
  ${If} $Servicio != ""
    ${If} $INSTDIR != $Servicio
    ${AndIf} $INSTDIR != "${POR_OMISION}"
      IfSilent +2
      MessageBox MB_ICONSTOP|MB_OK "Ya hay un punto de venta instalado en $Servicio: el instalador actualiza esa instalación y no puede hacer otra en $INSTDIR."
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $INSTDIR $Servicio
  ${EndIf}
FunctionEnd

; An update has no folder to pick.
Function SaltarCarpeta
  ${IfThen} $Servicio != "" ${|} Abort ${|}
FunctionEnd

Section "Punto de venta"
  SetShellVarContext all
  StrCpy $Actualiza 0
  ${If} ${FileExists} "$INSTDIR\programa\moskela.exe"
    StrCpy $Actualiza 1
  ${EndIf}
  CreateDirectory "$INSTDIR\datos\logs"
  StrCpy $Bitacora "$INSTDIR\datos\logs\instalador.log"
  ${If} $Actualiza = 1
    Push "Actualizando el punto de venta de $INSTDIR a la versión ${VERSION}."
  ${Else}
    Push "Instalando el punto de venta ${VERSION} en $INSTDIR."
  ${EndIf}
  Call Anotar

  ; The new program goes into a folder of its own first: the one in use stays whole until the
  ; new one is complete.
  RMDir /r "$INSTDIR\programa.nuevo"
  ClearErrors
  SetOutPath "$INSTDIR\programa.nuevo"
  File /r "${CONTENIDO}\*"
  ${If} ${Errors}
    SetOutPath "$INSTDIR"
    RMDir /r "$INSTDIR\programa.nuevo"
    !insertmacro FALLAR "no se pudieron escribir los archivos del programa en $INSTDIR (¿hay lugar en el disco?). No se cambió nada."
  ${EndIf}
  SetOutPath "$INSTDIR"
  nsExec::ExecToStack '"$INSTDIR\programa.nuevo\moskela.exe" version'
  Pop $0
  Pop $1
  ${Do}
    StrCpy $2 $1 1 -1
    ${If} $2 != "$\n"
    ${AndIf} $2 != "$\r"
      ${Break}
    ${EndIf}
    StrCpy $1 $1 -1
  ${Loop}
  ${If} $0 != 0
  ${OrIf} $1 != "${VERSION}"
    RMDir /r "$INSTDIR\programa.nuevo"
    !insertmacro FALLAR "el programa nuevo no quedó completo en $INSTDIR (dice «$1»). No se cambió nada."
  ${EndIf}

  ${If} $Actualiza = 1
    Push '"$INSTDIR\programa.nuevo\moskela.exe" detener --carpeta "$INSTDIR"'
    Call CorrerAnotando
    Pop $0
    ${If} $0 != 0
      RMDir /r "$INSTDIR\programa.nuevo"
      !insertmacro FALLAR "no se pudo detener el servicio para actualizarlo. Sigue la versión de antes."
    ${EndIf}
    RMDir /r "$INSTDIR\programa.anterior"
    ClearErrors
    Rename "$INSTDIR\programa" "$INSTDIR\programa.anterior"
    ${If} ${Errors}
      RMDir /r "$INSTDIR\programa.nuevo"
      Push '"$INSTDIR\programa\moskela.exe" iniciar --carpeta "$INSTDIR"'
      Call CorrerAnotando
      Pop $0
      !insertmacro FALLAR "la carpeta $INSTDIR\programa está en uso y no se pudo reemplazar. Sigue la versión de antes."
    ${EndIf}
  ${EndIf}
  ClearErrors
  Rename "$INSTDIR\programa.nuevo" "$INSTDIR\programa"
  ${If} ${Errors}
    ${If} $Actualiza = 1
      Rename "$INSTDIR\programa.anterior" "$INSTDIR\programa"
      Push '"$INSTDIR\programa\moskela.exe" iniciar --carpeta "$INSTDIR"'
      Call CorrerAnotando
      Pop $0
    ${EndIf}
    !insertmacro FALLAR "no se pudo poner el programa nuevo en $INSTDIR\programa. Sigue la versión de antes."
  ${EndIf}

  ; The uninstaller and the entry of "Programas y características" before the service starts:
  ; an installation whose start fails can still be removed.
  WriteUninstaller "$INSTDIR\Desinstalar.exe"
  SetRegView 64
  WriteRegStr HKLM "${DESINSTALAR}" "DisplayName" "${NOMBRE}"
  WriteRegStr HKLM "${DESINSTALAR}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${DESINSTALAR}" "Publisher" "${EDITOR}"
  WriteRegStr HKLM "${DESINSTALAR}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${DESINSTALAR}" "DisplayIcon" "$INSTDIR\programa\moskela.exe"
  WriteRegStr HKLM "${DESINSTALAR}" "UninstallString" '"$INSTDIR\Desinstalar.exe"'
  WriteRegStr HKLM "${DESINSTALAR}" "QuietUninstallString" '"$INSTDIR\Desinstalar.exe" /S'
  WriteRegDWORD HKLM "${DESINSTALAR}" "NoModify" 1
  WriteRegDWORD HKLM "${DESINSTALAR}" "NoRepair" 1
  ${GetSize} "$INSTDIR\programa" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${DESINSTALAR}" "EstimatedSize" "$0"

  Push '"$INSTDIR\programa\moskela.exe" instalar --carpeta "$INSTDIR"'
  Call CorrerAnotando
  Pop $0
  ${If} $0 != 0
    ${If} $Actualiza = 1
      ; The version before goes back and runs again; the new one stays aside to look at.
      RMDir /r "$INSTDIR\programa.fallida"
      Rename "$INSTDIR\programa" "$INSTDIR\programa.fallida"
      Rename "$INSTDIR\programa.anterior" "$INSTDIR\programa"
      Push '"$INSTDIR\programa\moskela.exe" iniciar --carpeta "$INSTDIR"'
      Call CorrerAnotando
      Pop $1
      !insertmacro FALLAR "la versión ${VERSION} no arrancó (código $0): sigue la versión de antes. Lo que pasó está en $Bitacora."
    ${EndIf}
    !insertmacro FALLAR "el punto de venta no quedó en marcha (código $0). Lo que pasó está en $Bitacora."
  ${EndIf}
  RMDir /r "$INSTDIR\programa.anterior"
  RMDir /r "$INSTDIR\programa.fallida"
  Push "Listo: el punto de venta ${VERSION} quedó instalado en $INSTDIR."
  Call Anotar
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ${If} ${FileExists} "$INSTDIR\datos\logs\*.*"
    StrCpy $Bitacora "$INSTDIR\datos\logs\instalador.log"
  ${EndIf}
  Call un.CarpetaDelServicio
  ; The service is this folder's only when its command line names it: the uninstaller of an
  ; older copy elsewhere must not remove the service of the installation in use.
  ${If} $R0 == $INSTDIR
    nsExec::ExecToLog '"$INSTDIR\programa\moskela.exe" desinstalar --carpeta "$INSTDIR"'
    Pop $0
    ${If} $0 != 0
      Push "Error: no se pudo quitar el servicio (código $0): no se quitó nada."
      Call un.Anotar
      IfSilent +2
      MessageBox MB_ICONSTOP|MB_OK "No se pudo quitar el servicio (código $0): no se quitó nada."
      SetErrorLevel 1
      Quit
    ${EndIf}
  ${ElseIf} $R0 != ""
    Push "El servicio es de la instalación de $R0: se deja como está."
    Call un.Anotar
  ${EndIf}
  RMDir /r "$INSTDIR\programa"
  RMDir /r "$INSTDIR\programa.anterior"
  RMDir /r "$INSTDIR\programa.nuevo"
  RMDir /r "$INSTDIR\programa.fallida"
  Delete "$INSTDIR\Desinstalar.exe"
  SetRegView 64
  ReadRegStr $0 HKLM "${DESINSTALAR}" "InstallLocation"
  ${If} $0 == $INSTDIR
    DeleteRegKey HKLM "${DESINSTALAR}"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\datos\*.*"
    Push "Se quitó el programa. Los datos se quedaron en $INSTDIR\datos"
    Call un.Anotar
  ${Else}
    RMDir "$INSTDIR"
  ${EndIf}
SectionEnd
