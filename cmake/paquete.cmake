# The Debian package of the program (CPack): the program, the application and the screens under
# one base folder, with links to Debian's MariaDB and PHP programs where the program looks for
# them. `cmake --build build --target package` makes build/InstalarPuntoDeVenta-<version>.deb.
set(MOSKELA_APP "${PROJECT_SOURCE_DIR}/demo/app" CACHE PATH "la aplicación que lleva el paquete")
set(MOSKELA_PANTALLAS "${PROJECT_SOURCE_DIR}/demo/pantallas" CACHE PATH "las pantallas que lleva el paquete")
set(MOSKELA_BASE_PAQUETE "/opt/PuntoDeVenta" CACHE PATH "la carpeta base donde instala el paquete")
# libcurl4 by name: the program loads it when first used, so the libraries it links to do not show it.
# The packages of the programs the installation links to, and no more: mariadb-server would
# install and start Debian's own server, which the point of sale never uses.
set(MOSKELA_DEPENDENCIAS_PAQUETE
    "mariadb-server-core, mariadb-client, php-cli, php-cgi, php-mysql, php-laravel-framework, libcurl4"
    CACHE STRING "los paquetes de Debian que necesita el paquete")
set(MOSKELA_RESPONSABLE "Punto de venta <soporte@puntodeventa.app>" CACHE STRING "quien responde por el paquete")

# Debian's versions begin with a digit; a development build is packaged as 0~desarrollo.
if(MOSKELA_VERSION MATCHES "^[0-9]")
  set(MOSKELA_VERSION_PAQUETE "${MOSKELA_VERSION}")
else()
  set(MOSKELA_VERSION_PAQUETE "0~${MOSKELA_VERSION}")
endif()

# What is the same in every version (component "contenido"); the program itself is the
# component "programa", so that a build can package another program of the same project.
set(_programas "${CMAKE_BINARY_DIR}/paquete/programa")
file(MAKE_DIRECTORY "${_programas}/mariadb/bin" "${_programas}/php")
foreach(_p php php-cgi)
  file(CREATE_LINK "/usr/bin/${_p}" "${_programas}/php/${_p}" SYMBOLIC)
endforeach()
foreach(_p /usr/sbin/mariadbd /usr/bin/mariadb /usr/bin/mariadb-admin /usr/bin/mariadb-dump /usr/bin/mariadb-install-db)
  get_filename_component(_n "${_p}" NAME)
  file(CREATE_LINK "${_p}" "${_programas}/mariadb/bin/${_n}" SYMBOLIC)
endforeach()
# Destinations from the root, so that the package's own files go where Debian keeps them.
string(REGEX REPLACE "^/+" "" _base "${MOSKELA_BASE_PAQUETE}")
install(DIRECTORY "${_programas}/" DESTINATION "${_base}/programa" COMPONENT contenido)
install(DIRECTORY "${MOSKELA_APP}/" DESTINATION "${_base}/programa/app" USE_SOURCE_PERMISSIONS COMPONENT contenido)
install(DIRECTORY "${MOSKELA_PANTALLAS}/" DESTINATION "${_base}/programa/pantallas" COMPONENT contenido)
# Not a Debian package: /opt is where add-on software goes.
install(FILES "${PROJECT_SOURCE_DIR}/paquete/lintian" DESTINATION usr/share/lintian/overrides RENAME puntodeventa
        COMPONENT contenido)
install(FILES "${PROJECT_SOURCE_DIR}/paquete/copyright" DESTINATION usr/share/doc/puntodeventa COMPONENT contenido)
# A package of its own project carries its changelog as changelog.gz.
string(TIMESTAMP _fecha "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${CMAKE_BINARY_DIR}/paquete/changelog"
     "puntodeventa (${MOSKELA_VERSION_PAQUETE}) stable; urgency=medium\n\n  * Versión ${MOSKELA_VERSION}.\n\n -- ${MOSKELA_RESPONSABLE}  ${_fecha}\n")
execute_process(COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/paquete/changelog")
install(FILES "${CMAKE_BINARY_DIR}/paquete/changelog.gz" DESTINATION usr/share/doc/puntodeventa COMPONENT contenido)
install(TARGETS moskela DESTINATION "${_base}/programa" COMPONENT programa)
# On the administrator's PATH, as a link (the program finds its base folder from its own path,
# links resolved), with its manual page and the completion of its command words.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/paquete/sbin")
file(CREATE_LINK "${MOSKELA_BASE_PAQUETE}/programa/moskela" "${CMAKE_BINARY_DIR}/paquete/sbin/moskela" SYMBOLIC)
install(DIRECTORY "${CMAKE_BINARY_DIR}/paquete/sbin/" DESTINATION usr/sbin COMPONENT contenido)
install(FILES "${PROJECT_SOURCE_DIR}/paquete/moskela.bash" DESTINATION usr/share/bash-completion/completions
        RENAME moskela COMPONENT contenido)
find_program(MOSKELA_SCDOC scdoc)
if(MOSKELA_SCDOC)
  add_custom_command(OUTPUT "${CMAKE_BINARY_DIR}/paquete/moskela.8.gz"
                     COMMAND sh -c "'${MOSKELA_SCDOC}' < '${PROJECT_SOURCE_DIR}/paquete/moskela.8.scd' | gzip -9n > '${CMAKE_BINARY_DIR}/paquete/moskela.8.gz'"
                     DEPENDS "${PROJECT_SOURCE_DIR}/paquete/moskela.8.scd" VERBATIM)
  add_custom_target(manual ALL DEPENDS "${CMAKE_BINARY_DIR}/paquete/moskela.8.gz")
  install(FILES "${CMAKE_BINARY_DIR}/paquete/moskela.8.gz" DESTINATION usr/share/man/man8 COMPONENT contenido)
else()
  message(STATUS "Sin scdoc: el paquete se hace sin la página del manual (bash scripts/preparar.sh pruebas lo instala)")
endif()

set(CPACK_PACKAGE_VERSION "${MOSKELA_VERSION_PAQUETE}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME puntodeventa)
set(CPACK_PACKAGE_FILE_NAME "InstalarPuntoDeVenta-${MOSKELA_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "servidor de la sucursal del punto de venta")
set(CPACK_PACKAGE_DESCRIPTION
    "Servidor de la sucursal: la base de datos, la aplicación en PHP, las\n pantallas y el https de las tablets en un solo programa, como servicio\n PuntoDeVenta.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MOSKELA_RESPONSABLE}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${MOSKELA_DEPENDENCIAS_PAQUETE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(BASE "${MOSKELA_BASE_PAQUETE}")
configure_file("${PROJECT_SOURCE_DIR}/paquete/postinst.in" "${CMAKE_BINARY_DIR}/paquete/postinst" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/paquete/postrm.in" "${CMAKE_BINARY_DIR}/paquete/postrm" @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/paquete/preinst;${CMAKE_BINARY_DIR}/paquete/postinst;${PROJECT_SOURCE_DIR}/paquete/prerm;${CMAKE_BINARY_DIR}/paquete/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack lists every folder above the files as the package's own, /opt too, which dpkg would then
# remove on purge when nothing else is in it: the package is made again without that entry.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/paquete_sin_opt.cmake")
set(CPACK_MOSKELA_FUENTE "${PROJECT_SOURCE_DIR}")
include(CPack)
