#pragma once

#include <string>
#include <string_view>

#include "comun/error.hpp"
#include "comun/escritor.hpp"

namespace plataforma {

/// Reads a whole file. A missing file gives an error whose `codigo()` is
/// `std::errc::no_such_file_or_directory`.
comun::Resultado<std::string> leerArchivo(const std::string& ruta);

/// Writes a whole file so that it is never seen half-written: the bytes go to a temporary file in
/// the same folder, which is flushed to disk and renamed over the old one, and the folder is
/// flushed after the rename. A new file gets `modo` (0600, 0644; on Windows only whether it is
/// read-only follows from it). On failure the old file is untouched and no temporary is left.
comun::Resultado<void> escribirArchivo(const std::string& ruta, std::string_view bytes, int modo);

/// Creates a folder and its missing parents, each new one with mode 0700.
comun::Resultado<void> crearCarpetas(const std::string& ruta);

/// Opens a file for appending, creating it with mode 0600. Each write is one system call, so
/// several handles on one file never split each other's lines. The handle can be given to a child.
comun::Resultado<comun::EscritorPtr> abrirParaAgregar(const std::string& ruta);

/// The system's null device as a writer a child process can be pointed at.
comun::EscritorPtr escritorNulo();

/// Standard output and standard error as writers.
comun::EscritorPtr salidaEstandar();
comun::EscritorPtr errorEstandar();

}  // namespace plataforma
