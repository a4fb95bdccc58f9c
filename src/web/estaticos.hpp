#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "plataforma/archivos.hpp"

#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "web/http.hpp"

namespace web {

/// Serves files of one folder: content type by extension, a strong ETag, Last-Modified,
/// If-None-Match and If-Modified-Since (304), one byte range (206, 416) with If-Range, HEAD,
/// text compressed for a client that takes it (a .br or .gz copy beside the file, or gzip made
/// here once per version and kept); large files streamed from disk in pieces. Nothing
/// outside the folder is ever opened, also through a link.
class ArchivosEstaticos {
 public:
  explicit ArchivosEstaticos(std::string raiz);
  ~ArchivosEstaticos();

  const std::string& raiz() const { return raiz_; }

  /// The file for a clean rooted path ("/assets/app.js"), opened, when it is a regular file
  /// inside the folder (through links too).
  std::shared_ptr<plataforma::ArchivoLeido> archivo(const std::string& rutaLimpia) const;

  /// Serves an opened file (from `archivo`) named `nombre` (for its type), with `extra` headers
  /// added; its modification time as Last-Modified unless `conFecha` is false.
  boost::asio::awaitable<void> servir(Peticion& p, Respuesta& r, const plataforma::ArchivoLeido& archivo,
                                      const std::string& nombre, const http::fields& extra, bool conFecha = true) const;

  /// Serves the file at a clean rooted path when the folder has it (false, with nothing sent,
  /// when not). Files up to 64 KiB are answered from memory, read again when a second has
  /// passed since they were read: the same second in which a replaced folder is picked up. A
  /// path found to be no file is taken as none for that second too.
  boost::asio::awaitable<bool> servirRuta(Peticion& p, Respuesta& r, const std::string& rutaLimpia,
                                          const http::fields& extra) const;

  /// Serves the folder's index.html with no Last-Modified (false, with nothing sent, when the
  /// folder has none). A new or changed one is served from the next request on: a copy in
  /// memory is answered only while the file is still the same one, unchanged, which a status
  /// query tells without opening it (where the system tells it; else it is read every time).
  boost::asio::awaitable<bool> servirIndice(Peticion& p, Respuesta& r, const http::fields& extra) const;


 private:
  struct Pequeno;
  /// A coded form of a file's bytes, made here, and the version it was made from.
  struct Comprimido {
    std::string de;        ///< the entity tag of the bytes it was made from
    std::string datos;
    std::string etiqueta;  ///< its own tag
    bool vale = false;     ///< smaller than the bytes it was made from
  };
  /// `datos` gzipped, as made from the version tagged `de`; nothing when compressing failed.
  static std::shared_ptr<const Comprimido> comprimirGzip(std::string_view datos, const std::string& de);
  /// What a path names now: a small file's kept copy, or a larger file, opened.
  struct Hallado {
    std::shared_ptr<const Pequeno> pequeno;
    std::shared_ptr<plataforma::ArchivoLeido> grande;
    std::int64_t modificado() const;
    std::string etiqueta() const;
  };
  /// The file at a clean rooted path, through the kept copies; nothing when there is none.
  std::optional<Hallado> buscar(const std::string& rutaLimpia) const;
  boost::asio::awaitable<void> servirHallado(Peticion& p, Respuesta& r, const Hallado& h, const std::string& tipo,
                                             const http::fields& extra, std::string_view codificacion = {}) const;
  boost::asio::awaitable<void> servirArchivo(Peticion& p, Respuesta& r, const plataforma::ArchivoLeido& archivo,
                                             const std::string& tipo, const http::fields& extra, bool conFecha,
                                             std::string_view codificacion) const;
  /// The file's bytes gzipped, made once per version of it and kept; nothing when that is no
  /// smaller, or the file is too large to hold whole.
  std::shared_ptr<const Comprimido> comprimido(const std::string& ruta, const Hallado& h) const;

  std::string raiz_;
  std::string raizReal_;
  // The folder is held open for a second at a time: cheaper than opening it for every request,
  // and a folder replaced by an update is picked up within that second.
  mutable std::mutex mu_;
  mutable std::shared_ptr<plataforma::CarpetaAbierta> carpeta_;
  mutable std::chrono::steady_clock::time_point abierta_;
  struct Pequeno {
    std::string datos;
    std::int64_t modificado;
    std::string tipo, fecha;  // its content type and modification time as the header carries them
    std::string etiqueta;     // its entity tag, from its bytes
    std::chrono::steady_clock::time_point leido;
  };
  mutable std::unordered_map<std::string, std::shared_ptr<const Pequeno>> pequenos_;
  /// Each thread's own handles of the kept copies it served last (`buscar`); a slot per thread,
  /// threads beyond the slots sharing them.
  struct DelHilo;
  static constexpr std::size_t kHilos = 16;
  std::unique_ptr<DelHilo[]> delHilo_;
  mutable std::size_t guardados_ = 0;  ///< bytes in pequenos_
  /// Paths found to be no file, and when.
  mutable std::unordered_map<std::string, std::chrono::steady_clock::time_point> ausentes_;
  mutable std::size_t bytesAusentes_ = 0;
  /// Gzipped forms of text files, by path, bounded in all.
  mutable std::unordered_map<std::string, std::shared_ptr<const Comprimido>> comprimidos_;
  mutable std::size_t bytesComprimidos_ = 0;
  struct Indice {
    std::string datos;
    std::string etiqueta;
    std::shared_ptr<const Comprimido> gzip;
    plataforma::Huella huella;
  };
  mutable std::shared_ptr<const Indice> indice_;  // with mu_
  std::shared_ptr<plataforma::CarpetaAbierta> carpeta() const;
};

/// Whether the client takes gzip (its Accept-Encoding, q-values and "*" included).
bool tomaGzip(const Peticion& p);
/// `cuerpo` as a gzip stream; nothing when that is no smaller (or compressing failed).
std::optional<std::string> gzipDe(std::string_view cuerpo);

/// The content type for a file name, by its extension.
std::string tipoDeContenido(const std::string& nombre);

}  // namespace web
