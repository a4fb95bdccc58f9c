#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

/// A new file being written whole by one writer: every step reports its error. Creating
/// truncates a file of the same name. `cerrar` flushes it to disk and closes it.
class ArchivoNuevo {
 public:
  static comun::Resultado<std::unique_ptr<ArchivoNuevo>> crear(const std::string& ruta, int modo);
  ~ArchivoNuevo();
  ArchivoNuevo(const ArchivoNuevo&) = delete;
  ArchivoNuevo& operator=(const ArchivoNuevo&) = delete;

  comun::Resultado<void> escribir(std::string_view bytes);
  comun::Resultado<void> cerrar();

 private:
  ArchivoNuevo(std::string ruta, std::intptr_t h) : ruta_(std::move(ruta)), h_(h) {}
  std::string ruta_;
  std::intptr_t h_;
  bool abierto_ = true;
};

/// What tells one version of a file from another without opening it: which file it is, its
/// size, and when its contents and its record last changed (in nanoseconds).
struct Huella {
  std::uint64_t dispositivo = 0, nodo = 0, tamano = 0;
  std::int64_t modificado = 0, cambiado = 0;
  bool operator==(const Huella&) const = default;
};

/// A regular file open for reading, from `abrirDentro`.
class ArchivoLeido {
 public:
  ~ArchivoLeido();
  ArchivoLeido(const ArchivoLeido&) = delete;
  ArchivoLeido& operator=(const ArchivoLeido&) = delete;
  std::uint64_t tamano() const { return tamano_; }
  /// Last modification, in seconds since 1970 (UTC).
  std::int64_t modificado() const { return modificado_; }
  /// The version opened, where the system tells it (Linux); see CarpetaAbierta::huella.
  const std::optional<Huella>& huella() const { return huella_; }
  /// Reads up to `n` bytes from `desde`; 0 at the end of the file.
  comun::Resultado<std::size_t> leer(std::uint64_t desde, char* destino, std::size_t n) const;

  /// Whether `enviarA` works on this system (Linux: sendfile).
  static bool puedeEnviar();
  /// Copies up to `n` bytes from `desde` straight to a non-blocking socket, in the kernel. The
  /// bytes sent; 0 with `lleno` set when the socket cannot take more now; 0 at the end of the file.
  comun::Resultado<std::size_t> enviarA(std::intptr_t socket, std::uint64_t desde, std::size_t n, bool& lleno) const;

 private:
  friend class CarpetaAbierta;
  ArchivoLeido(std::intptr_t h, std::uint64_t tamano, std::int64_t modificado, std::optional<Huella> huella = {})
      : h_(h), tamano_(tamano), modificado_(modificado), huella_(huella) {}
  std::intptr_t h_;
  std::uint64_t tamano_;
  std::int64_t modificado_;
  std::optional<Huella> huella_;
};

/// A folder held open, from which files are opened without ever leaving it.
class CarpetaAbierta {
 public:
  /// Nothing when the folder cannot be opened.
  static std::unique_ptr<CarpetaAbierta> abrir(const std::string& ruta);
  ~CarpetaAbierta();
  CarpetaAbierta(const CarpetaAbierta&) = delete;
  CarpetaAbierta& operator=(const CarpetaAbierta&) = delete;

  /// Opens the regular file at `relativa` (a clean rooted path, "/assets/app.js"), following
  /// links only while they stay inside the folder. Nothing when there is no such file, when it
  /// is not a regular file, or when it lies outside. Linux: one openat2 (RESOLVE_BENEATH) and
  /// one status query. Safe from several threads at once.
  std::unique_ptr<ArchivoLeido> abrirArchivo(const std::string& relativa) const;

  /// The version of the regular file named `nombre` right in the folder (no path), found
  /// without opening it: equal to the `huella` of an ArchivoLeido opened before, the file is
  /// still that one, unchanged. One status query, which (unlike an open) takes no lock that the
  /// process's threads share. Nothing where the system cannot tell (Windows) or there is no such file.
  std::optional<Huella> huella(const std::string& nombre) const;

 private:
  CarpetaAbierta(std::intptr_t h, std::string ruta, std::string real) : h_(h), ruta_(std::move(ruta)), real_(std::move(real)) {}
  std::intptr_t h_;
  std::string ruta_;
  std::string real_;  // the folder's own resolved path
};

/// `CarpetaAbierta::abrir(carpeta)->abrirArchivo(relativa)`.
std::unique_ptr<ArchivoLeido> abrirDentro(const std::string& carpeta, const std::string& relativa);

/// Renames a file, replacing the destination; the rename is flushed to disk before this returns.
comun::Resultado<void> renombrar(const std::string& de, const std::string& a);

/// Deletes a file; a missing one is no error.
comun::Resultado<void> borrar(const std::string& ruta);

/// The system's null device as a writer a child process can be pointed at.
comun::EscritorPtr escritorNulo();

/// Standard output and standard error as writers.
comun::EscritorPtr salidaEstandar();
comun::EscritorPtr errorEstandar();

}  // namespace plataforma
