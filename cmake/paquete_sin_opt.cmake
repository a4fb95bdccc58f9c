# Run by CPack after it made the Debian package: the package again, without /opt as a folder of
# its own (see cmake/paquete.cmake).
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(_deb MATCHES "\\.deb$")
    execute_process(COMMAND python3 "${CPACK_MOSKELA_FUENTE}/scripts/deb_sin_carpeta.py" "${_deb}" "./opt/"
                    RESULT_VARIABLE _r)
    if(NOT _r EQUAL 0)
      message(FATAL_ERROR "no se pudo quitar ./opt/ de ${_deb}")
    endif()
  endif()
endforeach()
