# The Windows installer (NSIS, Debian's makensis): `cmake --build build-win --target package`
# makes build-win/InstalarPuntoDeVenta-<version>.exe from moskela.exe (stripped), the
# application, the screens and the MariaDB and PHP programs for Windows named below. A `.nsi` of
# our own (paquete/windows/instalador.nsi) rather than CPack's NSIS template: what the installer
# must do (an update found from the registered service, the new program beside the old one until
# it is complete, the way back when it does not start) would replace nearly all of the template.
set(MOSKELA_APP "${PROJECT_SOURCE_DIR}/demo/app" CACHE PATH "la aplicación que lleva el paquete")
set(MOSKELA_PANTALLAS "${PROJECT_SOURCE_DIR}/demo/pantallas" CACHE PATH "las pantallas que lleva el paquete")
set(MOSKELA_WINDOWS_MARIADB "" CACHE PATH "la carpeta de MariaDB para Windows (con su bin) que queda en programa\\mariadb")
set(MOSKELA_WINDOWS_PHP "" CACHE PATH "la carpeta de PHP para Windows que queda en programa\\php")
# An application without a vendor folder of its own gets the framework from here (Debian's
# php-laravel-framework and what it needs, as the application loads it on Debian).
set(MOSKELA_LARAVEL "/usr/share/php" CACHE PATH "de dónde sale la carpeta vendor de una aplicación que no la trae")
set(MOSKELA_FIRMA_CERTIFICADO "" CACHE FILEPATH "certificado de firma de código (PEM) para moskela.exe y el instalador")
set(MOSKELA_FIRMA_LLAVE "" CACHE FILEPATH "la llave privada (PEM) de ese certificado")

# Makes the installer SALIDA of PROGRAMA (a target: the program, or a build of another version
# for the tests) and its VERSION, with the MariaDB and PHP folders given; used by `package` and
# by the tests, which package stand-ins (the real programs for Windows do not run here), signed
# with CERTIFICADO and LLAVE (the settings' when not given). Made again when anything that goes
# in changes.
function(moskela_instalador objetivo)
  cmake_parse_arguments(I "" "PROGRAMA;VERSION;SALIDA;MARIADB;PHP;CERTIFICADO;LLAVE" "" ${ARGN})
  if(NOT DEFINED I_CERTIFICADO)
    set(I_CERTIFICADO "${MOSKELA_FIRMA_CERTIFICADO}")
    set(I_LLAVE "${MOSKELA_FIRMA_LLAVE}")
  endif()
  set(_entra "${PROJECT_SOURCE_DIR}/paquete/windows/instalador.nsi" "${PROJECT_SOURCE_DIR}/cmake/instalador_hacer.cmake")
  foreach(_carpeta "${MOSKELA_APP}" "${MOSKELA_PANTALLAS}" "${I_MARIADB}" "${I_PHP}")
    if(IS_DIRECTORY "${_carpeta}")
      file(GLOB_RECURSE _archivos CONFIGURE_DEPENDS "${_carpeta}/*")
      list(APPEND _entra ${_archivos})
    endif()
  endforeach()
  add_custom_command(OUTPUT "${I_SALIDA}"
    COMMAND "${CMAKE_COMMAND}"
      "-DPROGRAMA=$<TARGET_FILE:${I_PROGRAMA}>"
      "-DSTRIP=${CMAKE_STRIP}"
      "-DVERSION=${I_VERSION}"
      "-DAPP=${MOSKELA_APP}"
      "-DPANTALLAS=${MOSKELA_PANTALLAS}"
      "-DLARAVEL=${MOSKELA_LARAVEL}"
      "-DMARIADB=${I_MARIADB}"
      "-DPHP=${I_PHP}"
      "-DCERTIFICADO=${I_CERTIFICADO}"
      "-DLLAVE=${I_LLAVE}"
      "-DGUION=${PROJECT_SOURCE_DIR}/paquete/windows/instalador.nsi"
      "-DTRABAJO=${CMAKE_CURRENT_BINARY_DIR}/${objetivo}.d"
      "-DSALIDA=${I_SALIDA}"
      -P "${PROJECT_SOURCE_DIR}/cmake/instalador_hacer.cmake"
    DEPENDS ${I_PROGRAMA} ${_entra}
    VERBATIM USES_TERMINAL)
  add_custom_target(${objetivo} DEPENDS "${I_SALIDA}")
endfunction()

moskela_instalador(package PROGRAMA moskela VERSION "${MOSKELA_VERSION}"
                   SALIDA "${CMAKE_BINARY_DIR}/InstalarPuntoDeVenta-${MOSKELA_VERSION}.exe"
                   MARIADB "${MOSKELA_WINDOWS_MARIADB}" PHP "${MOSKELA_WINDOWS_PHP}")
