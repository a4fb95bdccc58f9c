/*
 * Turns a system error code into the Spanish text a user reads. The code is first compared with a
 * table of portable conditions; one that no row covers takes its category's own message, in
 * whatever language that comes. errorDeSistema puts the operation and path before that text and
 * keeps the code in the Error, so callers can still tell failures apart.
 */
#include "comun/error.hpp"

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace comun {

std::string textoDeSistema(std::error_code codigo) {
  struct Texto {
    std::errc condicion;
    const char* texto;
  };
  static constexpr Texto textos[] = {
      {std::errc::no_such_file_or_directory, "no existe el archivo o la carpeta"},
      {std::errc::permission_denied, "permiso denegado"},
      {std::errc::operation_not_permitted, "operación no permitida"},
      {std::errc::file_exists, "ya existe"},
      {std::errc::is_a_directory, "es una carpeta"},
      {std::errc::not_a_directory, "no es una carpeta"},
      {std::errc::no_space_on_device, "no queda espacio en el disco"},
      {std::errc::read_only_file_system, "el disco es de solo lectura"},
      {std::errc::too_many_files_open, "demasiados archivos abiertos"},
      {std::errc::filename_too_long, "el nombre es demasiado largo"},
      {std::errc::address_in_use, "la dirección ya está en uso"},
      {std::errc::connection_refused, "conexión rechazada"},
      {std::errc::connection_reset, "la conexión se cortó"},
      {std::errc::timed_out, "se acabó el tiempo de espera"},
      {std::errc::io_error, "error de entrada o salida"},
      {std::errc::invalid_argument, "argumento no válido"},
      {std::errc::executable_format_error, "no es un programa ejecutable"},
      {std::errc::directory_not_empty, "la carpeta no está vacía"},
      {std::errc::device_or_resource_busy, "el recurso está ocupado"},
  };
  for (const auto& t : textos) {
    // This compares a code with a condition, not two numbers: the code's category does the
    // matching, so one row serves the same failure from the generic and the system category.
    if (codigo == t.condicion) return t.texto;
  }
  // The system's own text for the rest: Boost's reads Windows' messages as UTF-8 (the build
  // defines BOOST_SYSTEM_USE_UTF8), where the standard library's come in the ANSI code page
  // and show garbled in a UTF-8 console and log.
  if (codigo.category() == std::system_category()) return boost::system::system_category().message(codigo.value());
  // Reached by codes of other categories, whose numbers could name a different error in the
  // system's table.
  return codigo.message();
}

Error errorDeSistema(std::string_view operacion, std::string_view ruta, std::error_code codigo) {
  return Error(fmt::format("{} {}: {}", operacion, ruta, textoDeSistema(codigo)), codigo);
}

}  // namespace comun
