#include "web/estaticos.hpp"

#include <array>
#include <atomic>
#include <memory>

#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "comun/gzip.hpp"
#include "comun/rutas_fs.hpp"

// A false positive of GCC 12 on Asio's coroutine frames, made and freed by the promise's own new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace web {

namespace {

std::string minusculas(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Rango {
  std::uint64_t desde, hasta;  // inclusive
};

// One byte range of "bytes=a-b", "bytes=a-" or "bytes=-n" for a body of `total` bytes. `valido` false
// means the header is not one usable range (served whole); an empty result means unsatisfiable.
std::optional<Rango> leerRango(std::string_view h, std::uint64_t total, bool& valido) {
  valido = false;
  if (h.substr(0, 6) != "bytes=" || h.find(',') != std::string_view::npos) return std::nullopt;
  h.remove_prefix(6);
  auto guion = h.find('-');
  if (guion == std::string_view::npos) return std::nullopt;
  auto numero = [](std::string_view t, std::uint64_t& n) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    return ec == std::errc() && p == t.data() + t.size() && !t.empty();
  };
  std::uint64_t a = 0, b = 0;
  std::string_view ta = h.substr(0, guion), tb = h.substr(guion + 1);
  if (ta.empty()) {
    if (!numero(tb, b)) return std::nullopt;
    valido = true;
    if (b == 0 || total == 0) return std::nullopt;
    return Rango{total - std::min(b, total), total - 1};
  }
  if (!numero(ta, a) || (!tb.empty() && !numero(tb, b)) || (!tb.empty() && b < a)) return std::nullopt;
  valido = true;
  if (a >= total) return std::nullopt;
  return Rango{a, tb.empty() ? total - 1 : std::min(b, total - 1)};
}

// The codings a client takes (Accept-Encoding, RFC 9110 §12.5.3): a coding named with q=0, or
// left out when no "*" covers it, is not taken.
struct Aceptadas {
  bool br = false, gzip = false;
};
Aceptadas aceptadas(const Peticion& p) {
  Aceptadas a;
  auto it = p.msg.find(http::field::accept_encoding);
  if (it == p.msg.end()) return a;
  std::string_view lista = it->value();
  std::optional<bool> br, gzip, resto;
  while (!lista.empty()) {
    auto coma = lista.find(',');
    std::string_view una = lista.substr(0, coma);
    lista = coma == std::string_view::npos ? std::string_view{} : lista.substr(coma + 1);
    auto pc = una.find(';');
    std::string_view nombre = una.substr(0, pc);
    while (!nombre.empty() && (nombre.front() == ' ' || nombre.front() == '\t')) nombre.remove_prefix(1);
    while (!nombre.empty() && (nombre.back() == ' ' || nombre.back() == '\t')) nombre.remove_suffix(1);
    bool si = true;
    if (pc != std::string_view::npos) {
      std::string_view q = una.substr(pc + 1);
      while (!q.empty() && (q.front() == ' ' || q.front() == '\t')) q.remove_prefix(1);
      if (q.starts_with("q=") || q.starts_with("Q=")) {
        q.remove_prefix(2);
        // Zero however written ("0", "0.0", "0.000"): nothing else but zeros and one dot.
        si = q.find_first_not_of("0.") != std::string_view::npos && !q.empty();
      }
    }
    if (boost::beast::iequals(nombre, "br")) br = si;
    else if (boost::beast::iequals(nombre, "gzip") || boost::beast::iequals(nombre, "x-gzip")) gzip = si;
    else if (nombre == "*") resto = si;
  }
  a.br = br.value_or(resto.value_or(false));
  a.gzip = gzip.value_or(resto.value_or(false));
  return a;
}

// Text that compresses: HTML, CSS, JavaScript, JSON (and source maps), SVG, web manifests,
// plain text and XML.
bool comprimible(std::string_view tipo) {
  return tipo.starts_with("text/") || tipo.starts_with("application/json") || tipo.starts_with("application/manifest+json") ||
         tipo.starts_with("image/svg+xml");
}

// Whether `etiqueta` (ours, strong) is in an If-None-Match list, by the weak comparison
// (RFC 9110 §8.8.3.2: "W/" aside, the same opaque tag); "*" is any.
bool enLista(std::string_view lista, std::string_view etiqueta) {
  while (!lista.empty()) {
    auto coma = lista.find(',');
    std::string_view una = lista.substr(0, coma);
    lista = coma == std::string_view::npos ? std::string_view{} : lista.substr(coma + 1);
    while (!una.empty() && (una.front() == ' ' || una.front() == '\t')) una.remove_prefix(1);
    while (!una.empty() && (una.back() == ' ' || una.back() == '\t')) una.remove_suffix(1);
    if (una == "*") return true;
    if (una.starts_with("W/")) una.remove_prefix(2);
    if (una == etiqueta) return true;
  }
  return false;
}

// Whether a range request's If-Range still names this version (RFC 9110 §13.1.5): an entity
// tag by the strong comparison, a date only when it is exactly the Last-Modified.
bool mismaVersion(std::string_view siRango, std::string_view etiqueta, std::optional<std::time_t> modificado) {
  if (siRango.starts_with("W/")) return false;
  if (siRango.starts_with('"')) return siRango == etiqueta;
  auto t = leerFechaHTTP(siRango);
  return t && modificado && *t == *modificado;
}

// The common part of a file or a content in memory: conditional request, range, headers.
// Returns the part to send, or nothing when the answer has been sent already.
struct Envio {
  std::uint64_t desde = 0, largo = 0;
  http::response_header<> cabecera;
};

// `tipo` is the content type; `fecha`, when not empty, the modification time already written
// as HTTP writes it (a kept file's, written once).
// `etiqueta` is its entity tag.
asio::awaitable<std::optional<Envio>> preparar(Peticion& p, Respuesta& r, std::string_view tipo,
                                               std::uint64_t total, std::optional<std::time_t> modificado,
                                               std::string_view fecha, std::string_view etiqueta, const http::fields& extra) {
  Envio e;
  e.cabecera.result(http::status::ok);
  for (const auto& f : extra) e.cabecera.set(f.name_string(), f.value());
  e.cabecera.set(http::field::content_type, tipo);
  e.cabecera.set(http::field::accept_ranges, "bytes");
  e.cabecera.set(http::field::etag, etiqueta);
  std::string propia;
  if (modificado) {
    if (fecha.empty()) fecha = propia = textoFechaHTTP(*modificado);
    e.cabecera.set(http::field::last_modified, fecha);
  }
  // The client's copy is still this one: If-None-Match decides when it is there, the date
  // only when it is not (RFC 9110 §13.2.2).
  const bool leer = p.msg.method() == http::verb::get || p.msg.method() == http::verb::head;
  auto inm = p.msg.find(http::field::if_none_match);
  auto ims = p.msg.find(http::field::if_modified_since);
  bool igual = false;
  if (leer && inm != p.msg.end()) igual = enLista(inm->value(), etiqueta);
  else if (leer && modificado && ims != p.msg.end())
    if (auto t = leerFechaHTTP(ims->value()); t && *modificado <= *t) igual = true;
  if (igual) {
    http::response<http::string_body> no{http::status::not_modified, 11};
    no.set(http::field::etag, etiqueta);
    if (modificado) no.set(http::field::last_modified, fecha);
    for (const auto& f : extra) no.set(f.name_string(), f.value());
    co_await r.enviar(std::move(no));
    co_return std::nullopt;
  }
  e.largo = total;
  auto rango = p.msg.find(http::field::range);
  auto siRango = p.msg.find(http::field::if_range);
  // A range of another version than the client's would mix two files: the whole one instead.
  if (rango != p.msg.end() && p.msg.method() == http::verb::get &&
      (siRango == p.msg.end() || mismaVersion(siRango->value(), etiqueta, modificado))) {
    bool valido;
    auto rg = leerRango(rango->value(), total, valido);
    if (valido && !rg) {
      http::response<http::string_body> no{http::status::range_not_satisfiable, 11};
      no.set(http::field::content_range, fmt::format("bytes */{}", total));
      no.set(http::field::content_type, "text/plain; charset=utf-8");
      no.body() = "El rango pedido queda fuera del archivo.\n";
      co_await r.enviar(std::move(no));
      co_return std::nullopt;
    }
    if (rg) {
      e.cabecera.result(http::status::partial_content);
      e.cabecera.set(http::field::content_range, fmt::format("bytes {}-{}/{}", rg->desde, rg->hasta, total));
      e.desde = rg->desde;
      e.largo = rg->hasta - rg->desde + 1;
    }
  }
  e.cabecera.set(http::field::content_length, std::to_string(e.largo));
  co_return e;
}

// Files up to this size are answered from memory, their header and body in one write.
constexpr std::size_t kPequeno = 64 * 1024;

// Reads `archivo` whole into `datos` (sized to it); false when it came out shorter (it shrank
// while being read) or could not be read.
bool leerEntero(const plataforma::ArchivoLeido& archivo, std::string& datos, std::uint64_t desde = 0) {
  std::size_t hay = 0;
  while (hay < datos.size()) {
    auto n = archivo.leer(desde + hay, datos.data() + hay, datos.size() - hay);
    if (!n || *n == 0) break;
    hay += *n;
  }
  return hay == datos.size();
}

// A strong entity tag from a content's own bytes, for what is held in memory.
std::string etiquetaDe(std::string_view datos) {
  unsigned char resumen[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(datos.data(), datos.size(), resumen, &n, EVP_sha256(), nullptr)) n = 0;
  std::string r = "\"";
  for (unsigned int i = 0; i < std::min(n, 12u); ++i) r += fmt::format("{:02x}", resumen[i]);
  return r + fmt::format("-{:x}\"", datos.size());
}

// One from a file's size and modification time (nanoseconds where the system tells them), as
// nginx makes it, for a file sent from disk.
std::string etiquetaDe(const plataforma::ArchivoLeido& a) {
  const auto& h = a.huella();
  return fmt::format("\"{:x}-{:x}\"", h ? h->modificado : a.modificado(), a.tamano());
}

// `datos` as one gzip stream, into `z`; false when compressing failed.
bool gzipEntero(std::string_view datos, std::string& z) {
  comun::Gzip g([&z](std::string_view t) -> comun::Resultado<void> {
    z.append(t);
    return {};
  });
  g.escribir(datos);
  return static_cast<bool>(g.cerrar());
}

// Keeps `valor` under `clave` in a cache bounded to `maximo` bytes in all (`bytes` its count),
// emptied whole when the next would not fit.
template <class Mapa, class Valor>
void guardarAcotado(Mapa& mapa, std::size_t& bytes, std::size_t maximo, const std::string& clave, Valor valor) {
  if (auto it = mapa.find(clave); it != mapa.end()) bytes -= it->second->datos.size();
  if (bytes + valor->datos.size() > maximo) {
    mapa.clear();
    bytes = 0;
  }
  bytes += valor->datos.size();
  mapa[clave] = std::move(valor);
}

// The tag of a coded form of what `etiqueta` names: each form has its own (RFC 9110 §8.8.3).
std::string conCodificacion(const std::string& etiqueta, std::string_view codificacion) {
  if (codificacion.empty() || etiqueta.size() < 2) return etiqueta;
  return etiqueta.substr(0, etiqueta.size() - 1) + "-" + std::string(codificacion) + "\"";
}

// Answers from a copy in memory that the caller holds until the write is done.
asio::awaitable<void> enviarCopia(Peticion& p, Respuesta& r, std::string_view tipo, std::string_view datos,
                                  std::optional<std::time_t> modificado, std::string_view fecha, std::string_view etiqueta,
                                  const http::fields& extra) {
  // The common case, a whole 200 to GET with no condition and no range, is written as text: the
  // header object that `preparar` builds costs an allocation per field.
  if (p.msg.method() == http::verb::get && !r.soloCabecera() && p.msg.find(http::field::if_none_match) == p.msg.end() &&
      p.msg.find(http::field::if_modified_since) == p.msg.end() && p.msg.find(http::field::range) == p.msg.end()) {
    std::string campos;
    campos.reserve(256);
    auto campo = [&campos](std::string_view nombre, std::string_view valor) {
      campos.append(nombre).append(": ").append(valor).append("\r\n");
    };
    for (const auto& f : extra) campo(f.name_string(), f.value());
    campo("Content-Type", tipo);
    campo("Accept-Ranges", "bytes");
    campo("ETag", etiqueta);
    if (modificado) campo("Last-Modified", fecha.empty() ? textoFechaHTTP(*modificado) : fecha);
    co_await r.enviarHecha(campos, datos);
    co_return;
  }
  auto e = co_await preparar(p, r, tipo, datos.size(), modificado, fecha, etiqueta, extra);
  if (!e) co_return;
  if (r.soloCabecera()) {
    co_await r.empezar(std::move(e->cabecera));
    co_return;
  }
  co_await r.enviarPrestado(std::move(e->cabecera),
                            datos.substr(static_cast<std::size_t>(e->desde), static_cast<std::size_t>(e->largo)));
}

}  // namespace

std::shared_ptr<const ArchivosEstaticos::Comprimido> ArchivosEstaticos::comprimirGzip(std::string_view datos, const std::string& de) {
  auto z = std::make_shared<Comprimido>();
  if (!gzipEntero(datos, z->datos)) return nullptr;
  z->de = de;
  // What compression does not make smaller goes as it is.
  z->vale = z->datos.size() < datos.size();
  z->etiqueta = conCodificacion(de, "gzip");
  return z;
}

bool tomaGzip(const Peticion& p) { return aceptadas(p).gzip; }

std::optional<std::string> gzipDe(std::string_view cuerpo) {
  std::string z;
  if (!gzipEntero(cuerpo, z) || z.size() >= cuerpo.size()) return std::nullopt;
  return z;
}

std::string tipoDeContenido(const std::string& nombre) {
  static const std::pair<const char*, const char*> tipos[] = {
      {".html", "text/html; charset=utf-8"},     {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},       {".json", "application/json"},
      {".map", "application/json"},              {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},                 {".png", "image/png"},
      {".jpg", "image/jpeg"},                    {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                     {".webp", "image/webp"},
      {".avif", "image/avif"},                   {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},                    {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                      {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"},     {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},               {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},                    {".wav", "audio/wav"},
      {".mp4", "video/mp4"},                     {".webm", "video/webm"},
      {".crt", "application/x-x509-ca-cert"},    {".zip", "application/zip"},
  };
  auto punto = nombre.rfind('.');
  if (punto != std::string::npos) {
    std::string ext = minusculas(nombre.substr(punto));
    for (const auto& [e, t] : tipos)
      if (ext == e) return t;
  }
  return "application/octet-stream";
}

// A thread's slot of kept handles: its own line of memory, so that an answer from a kept file
// takes a lock and a count that no other loop touches (a count shared by the loops went from
// processor to processor at every answer). A handle is valid for the same second as the copy
// in the shared map; the lock is only ever contended by threads that share a slot.
struct alignas(64) ArchivosEstaticos::DelHilo {
  struct Entrada {
    std::string ruta;
    std::shared_ptr<const Pequeno> copia;  ///< owns a reference to the shared copy, counted apart
  };
  std::mutex mu;
  std::array<Entrada, 8> entradas;
  std::size_t turno = 0;
};

namespace {
// Threads take slots in turn; a plain integer, so that nothing runs when a thread ends.
std::atomic<unsigned> siguienteHilo{0};
unsigned numeroDeHilo() {
  thread_local unsigned n = siguienteHilo.fetch_add(1, std::memory_order_relaxed);
  return n;
}
}  // namespace

ArchivosEstaticos::~ArchivosEstaticos() = default;

ArchivosEstaticos::ArchivosEstaticos(std::string raiz) : raiz_(std::move(raiz)), delHilo_(new DelHilo[kHilos]) {
  std::error_code ec;
  auto real = fs::canonical(comun::rutaFS(raiz_), ec);
  raizReal_ = ec ? raiz_ : comun::textoRuta(real);
}

std::shared_ptr<plataforma::CarpetaAbierta> ArchivosEstaticos::carpeta() const {
  std::lock_guard l(mu_);
  auto ahora = std::chrono::steady_clock::now();
  if (!carpeta_ || ahora - abierta_ > std::chrono::seconds(1)) {
    carpeta_ = plataforma::CarpetaAbierta::abrir(raizReal_);
    abierta_ = ahora;
  }
  return carpeta_;
}

std::shared_ptr<plataforma::ArchivoLeido> ArchivosEstaticos::archivo(const std::string& rutaLimpia) const {
  auto c = carpeta();
  if (!c) return nullptr;
  return c->abrirArchivo(rutaLimpia);
}

asio::awaitable<bool> ArchivosEstaticos::servirIndice(Peticion& p, Respuesta& r, const http::fields& extra) const {
  auto c = carpeta();
  if (!c) co_return false;
  // Opening and closing a file takes the lock of the process's table of open files, which all
  // the connection threads share: a screen route at every request made them queue on it.
  std::shared_ptr<const Indice> guardado;
  if (auto h = c->huella("index.html")) {
    std::lock_guard l(mu_);
    if (indice_ && indice_->huella == *h) guardado = indice_;
  }
  if (!guardado) {
    std::shared_ptr<plataforma::ArchivoLeido> archivo = c->abrirArchivo("/index.html");
    if (!archivo) co_return false;
    const auto& huella = archivo->huella();
    if (!huella || archivo->tamano() > kPequeno) {
      co_await servir(p, r, *archivo, "index.html", extra, false);
      co_return true;
    }
    auto nuevo = std::make_shared<Indice>();
    nuevo->huella = *huella;
    nuevo->datos.resize(static_cast<std::size_t>(archivo->tamano()));
    if (!leerEntero(*archivo, nuevo->datos)) {  // shrunk while being read: served as it is now
      co_await servir(p, r, *archivo, "index.html", extra, false);
      co_return true;
    }
    nuevo->etiqueta = etiquetaDe(nuevo->datos);
    nuevo->gzip = comprimirGzip(nuevo->datos, nuevo->etiqueta);
    // A file written in the last moments may be written again within the same tick of the
    // file system's clock, which its times would not show: it is kept only once it has been
    // left alone for longer than any clock's tick (two seconds, on FAT). Until then it is read
    // at every request.
    auto ahora = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto ultimo = std::chrono::nanoseconds(std::max(huella->modificado, huella->cambiado));
    if (ahora - ultimo > std::chrono::seconds(3)) {
      std::lock_guard l(mu_);
      indice_ = nuevo;
    }
    guardado = std::move(nuevo);
  }
  static const std::string tipo = tipoDeContenido("index.html");
  http::fields conVary = extra;
  conVary.set(http::field::vary, "Accept-Encoding");
  if (guardado->gzip && guardado->gzip->vale && aceptadas(p).gzip && p.msg.find(http::field::range) == p.msg.end()) {
    conVary.set(http::field::content_encoding, "gzip");
    co_await enviarCopia(p, r, tipo, guardado->gzip->datos, std::nullopt, {}, guardado->gzip->etiqueta, conVary);
    co_return true;
  }
  co_await enviarCopia(p, r, tipo, guardado->datos, std::nullopt, {}, guardado->etiqueta, conVary);
  co_return true;
}

asio::awaitable<void> ArchivosEstaticos::servir(Peticion& p, Respuesta& r, const plataforma::ArchivoLeido& archivo,
                                                const std::string& nombre, const http::fields& extra, bool conFecha) const {
  co_await servirArchivo(p, r, archivo, tipoDeContenido(nombre), extra, conFecha, {});
}

asio::awaitable<void> ArchivosEstaticos::servirArchivo(Peticion& p, Respuesta& r, const plataforma::ArchivoLeido& archivo,
                                                       const std::string& tipo, const http::fields& extra, bool conFecha,
                                                       std::string_view codificacion) const {
  std::optional<std::time_t> fecha;
  if (conFecha) fecha = static_cast<std::time_t>(archivo.modificado());
  auto e = co_await preparar(p, r, tipo, archivo.tamano(), fecha, {}, conCodificacion(etiquetaDe(archivo), codificacion), extra);
  if (!e) co_return;
  if (e->largo <= kPequeno && !r.soloCabecera()) {
    // A small file goes out with its header in one write.
    http::response<http::string_body> entera(std::move(e->cabecera));
    entera.body().resize(static_cast<std::size_t>(e->largo));
    if (!leerEntero(archivo, entera.body(), e->desde)) {
      co_await r.enviar(texto(p, http::status::internal_server_error, "El servidor no pudo leer el archivo.\n"));
      co_return;
    }
    co_await r.enviar(std::move(entera));
    co_return;
  }
  co_await r.enviarArchivo(e->cabecera, archivo, e->desde, e->largo);
}

std::optional<ArchivosEstaticos::Hallado> ArchivosEstaticos::buscar(const std::string& rutaLimpia) const {
  constexpr std::size_t kMaxGuardados = 32u << 20;
  const auto ahora = std::chrono::steady_clock::now();
  auto& propio = delHilo_[numeroDeHilo() % kHilos];
  {
    std::lock_guard l(propio.mu);
    for (const auto& e : propio.entradas)
      if (e.copia && ahora - e.copia->leido <= std::chrono::seconds(1) && e.ruta == rutaLimpia) return Hallado{e.copia, nullptr};
  }
  auto guardarPropio = [&](const std::shared_ptr<const Pequeno>& p) {
    auto propia = std::make_shared<std::shared_ptr<const Pequeno>>(p);
    std::shared_ptr<const Pequeno> mango(propia, propia->get());
    std::lock_guard l(propio.mu);
    auto* sitio = &propio.entradas[propio.turno];
    for (auto& e : propio.entradas)
      if (e.copia && e.ruta == rutaLimpia) sitio = &e;
    if (sitio == &propio.entradas[propio.turno]) propio.turno = (propio.turno + 1) % propio.entradas.size();
    sitio->ruta = rutaLimpia;
    sitio->copia = std::move(mango);
  };
  {
    std::unique_lock l(mu_);
    if (auto it = pequenos_.find(rutaLimpia); it != pequenos_.end() && ahora - it->second->leido <= std::chrono::seconds(1)) {
      auto p = it->second;
      l.unlock();
      guardarPropio(p);
      return Hallado{std::move(p), nullptr};
    }
    // A path that was no file a moment ago is taken as still none (a screen route, asked for
    // again and again), for the same second as a kept file.
    if (auto a = ausentes_.find(rutaLimpia); a != ausentes_.end() && ahora - a->second <= std::chrono::seconds(1))
      return std::nullopt;
  }
  auto archivo = this->archivo(rutaLimpia);
  if (!archivo) {
    std::lock_guard l(mu_);
    constexpr std::size_t kMaxAusentes = 256 * 1024;  // bytes of paths: a bound whatever clients ask for
    if (bytesAusentes_ + rutaLimpia.size() > kMaxAusentes) {
      ausentes_.clear();
      bytesAusentes_ = 0;
    }
    if (ausentes_.insert_or_assign(rutaLimpia, ahora).second) bytesAusentes_ += rutaLimpia.size();
    return std::nullopt;
  }
  if (archivo->tamano() > kPequeno) return Hallado{nullptr, std::move(archivo)};
  auto nuevo = std::make_shared<Pequeno>();
  nuevo->datos.resize(static_cast<std::size_t>(archivo->tamano()));
  nuevo->modificado = archivo->modificado();
  nuevo->tipo = tipoDeContenido(rutaLimpia);
  nuevo->fecha = textoFechaHTTP(static_cast<std::time_t>(nuevo->modificado));
  nuevo->leido = ahora;
  // Shrunk while being read: served from what the file says now.
  if (!leerEntero(*archivo, nuevo->datos)) return Hallado{nullptr, std::move(archivo)};
  nuevo->etiqueta = etiquetaDe(nuevo->datos);
  {
    std::lock_guard l(mu_);
    guardarAcotado(pequenos_, guardados_, kMaxGuardados, rutaLimpia, std::shared_ptr<const Pequeno>(nuevo));
  }
  guardarPropio(nuevo);
  return Hallado{std::move(nuevo), nullptr};
}

std::int64_t ArchivosEstaticos::Hallado::modificado() const { return pequeno ? pequeno->modificado : grande->modificado(); }
std::string ArchivosEstaticos::Hallado::etiqueta() const { return pequeno ? pequeno->etiqueta : etiquetaDe(*grande); }

asio::awaitable<void> ArchivosEstaticos::servirHallado(Peticion& p, Respuesta& r, const Hallado& h, const std::string& tipo,
                                                       const http::fields& extra, std::string_view codificacion) const {
  if (h.pequeno) {
    // Sent from the kept copy itself, which this frame holds until the write is done.
    co_await enviarCopia(p, r, tipo, h.pequeno->datos, static_cast<std::time_t>(h.pequeno->modificado), h.pequeno->fecha,
                         conCodificacion(h.pequeno->etiqueta, codificacion), extra);
    co_return;
  }
  co_await servirArchivo(p, r, *h.grande, tipo, extra, true, codificacion);
}

std::shared_ptr<const ArchivosEstaticos::Comprimido> ArchivosEstaticos::comprimido(const std::string& ruta, const Hallado& h) const {
  // A file too large to hold whole is sent as it is.
  constexpr std::uint64_t kMaxComprimible = 4u << 20;
  constexpr std::size_t kMaxComprimidos = 32u << 20;
  const std::string etiqueta = h.etiqueta();
  {
    std::lock_guard l(mu_);
    if (auto it = comprimidos_.find(ruta); it != comprimidos_.end() && it->second->de == etiqueta)
      return it->second->vale ? it->second : nullptr;
  }
  std::string leido;
  std::string_view datos;
  if (h.pequeno) {
    datos = h.pequeno->datos;
  } else {
    if (h.grande->tamano() > kMaxComprimible) return nullptr;
    leido.resize(static_cast<std::size_t>(h.grande->tamano()));
    if (!leerEntero(*h.grande, leido)) return nullptr;
    datos = leido;
  }
  auto z = comprimirGzip(datos, etiqueta);
  if (!z) return nullptr;
  std::lock_guard l(mu_);
  guardarAcotado(comprimidos_, bytesComprimidos_, kMaxComprimidos, ruta, z);
  return z->vale ? z : nullptr;
}

asio::awaitable<bool> ArchivosEstaticos::servirRuta(Peticion& p, Respuesta& r, const std::string& rutaLimpia,
                                                    const http::fields& extra) const {
  auto hallado = buscar(rutaLimpia);
  if (!hallado) co_return false;
  const std::string tipo = hallado->pequeno ? hallado->pequeno->tipo : tipoDeContenido(rutaLimpia);
  if (!comprimible(tipo)) {
    co_await servirHallado(p, r, *hallado, tipo, extra);
    co_return true;
  }
  // Text goes compressed to a client that takes it: a compressed copy the build left beside the
  // file (not older than it), else one made here once and kept. A range is of the bytes as
  // they are.
  http::fields conVary = extra;
  conVary.set(http::field::vary, "Accept-Encoding");
  const auto a = aceptadas(p);
  if ((a.br || a.gzip) && p.msg.find(http::field::range) == p.msg.end()) {
    const auto modificado = hallado->modificado();
    const std::tuple<bool, const char*, const char*> hermanos[] = {{a.br, ".br", "br"}, {a.gzip, ".gz", "gzip"}};
    for (const auto& [si, extension, nombre] : hermanos) {
      if (!si) continue;
      auto hermano = buscar(rutaLimpia + extension);
      if (!hermano || hermano->modificado() < modificado) continue;
      http::fields con = conVary;
      con.set(http::field::content_encoding, nombre);
      co_await servirHallado(p, r, *hermano, tipo, con, nombre);
      co_return true;
    }
    if (a.gzip) {
      if (auto z = comprimido(rutaLimpia, *hallado)) {
        http::fields con = conVary;
        con.set(http::field::content_encoding, "gzip");
        co_await enviarCopia(p, r, tipo, z->datos, static_cast<std::time_t>(modificado), textoFechaHTTP(modificado), z->etiqueta, con);
        co_return true;
      }
    }
  }
  co_await servirHallado(p, r, *hallado, tipo, conVary);
  co_return true;
}

}  // namespace web
