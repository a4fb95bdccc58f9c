#include "web/http.hpp"
#include "web/flujo_inmediato.hpp"
#include "web/flujo_memoria.hpp"

#include <boost/asio/ssl/stream.hpp>

#include "web/accesos.hpp"
#include "web/tls.hpp"

#include "comun/rutas_fs.hpp"
#include "plataforma/escucha.hpp"
#include "plataforma/sistema.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <type_traits>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/http/file_body.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace web {

namespace {
using Reloj = std::chrono::steady_clock;
constexpr std::int64_t kNunca = std::numeric_limits<std::int64_t>::max();
// How often deadlines are checked: a deadline is met within this much.
constexpr auto kPasoDelBarrido = std::chrono::milliseconds(250);
// Open connections up to which a kept-alive one keeps its 4 KiB read buffer between requests.
constexpr std::size_t kConexionesConBufer = 1024;
}  // namespace

// A connection as the server sees it. Its deadline is a time kept here and checked by the
// server's sweep, not a timer per connection: a connection's phases then cost no timer
// operation (each one a system call and a completion to run).
struct ServidorHTTP::Conexion final : PlazoExterno {
  asio::any_io_executor ex;          ///< where the connection runs
  /// What it runs on (a socket, or a stream in memory) and how the sweep closes it.
  std::weak_ptr<void> flujo;
  void (*cerrarFlujo)(void*) = nullptr;
  const RelojHTTP* reloj = nullptr;  ///< null: the steady clock
  std::atomic<bool> ocupada{false};
  std::atomic<std::int64_t> limite{kNunca};  ///< steady-clock ticks; written only on `ex`
  tcp::endpoint local;  ///< the address the client dialled (unspecified when the system could not tell)
  std::list<std::weak_ptr<Conexion>>::iterator enLista;
  // The handler's own connection (to PHP) and its deadline, watched by the same sweep.
  std::weak_ptr<tcp::socket> externo;
  std::atomic<std::int64_t> limiteExterno{kNunca};
  bool externoVencido = false;  // only on `ex`
  bool cortadaPorPlazo = false;  // closed by the sweep for its deadline; only on `ex`

  template <class Flujo>
  void sobre(const std::shared_ptr<Flujo>& f) {
    flujo = f;
    cerrarFlujo = [](void* p) {
      boost::system::error_code ig;
      static_cast<Flujo*>(p)->close(ig);
    };
  }
  Reloj::time_point ahora() const { return reloj ? reloj->ahora() : Reloj::now(); }
  void plazo(Reloj::duration d) { limite.store((ahora() + d).time_since_epoch().count(), std::memory_order_relaxed); }
  void sinPlazo() { limite.store(kNunca, std::memory_order_relaxed); }
  bool vencida(std::int64_t t) const { return limite.load(std::memory_order_relaxed) <= t; }
  bool externaVencida(std::int64_t t) const { return limiteExterno.load(std::memory_order_relaxed) <= t; }

  void vigilar(const std::shared_ptr<tcp::socket>& s, Reloj::duration d) override {
    externo = s;
    externoVencido = false;
    limiteExterno.store((ahora() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void soltar() override {
    limiteExterno.store(kNunca, std::memory_order_relaxed);
    externo.reset();
  }
  bool vencio() const override { return externoVencido; }

  // Closes the stream on the connection's own executor, which ends whatever waits on it. With
  // `soloVencida`, only what is still past its deadline by then (the client's connection, the
  // handler's own): the connection may have moved on.
  static void cerrar(const std::shared_ptr<Conexion>& c, bool soloVencida) {
    asio::post(c->ex, [c, soloVencida] {
      boost::system::error_code ig;
      auto t = c->ahora().time_since_epoch().count();
      if (soloVencida && c->externaVencida(t)) {
        c->limiteExterno.store(kNunca, std::memory_order_relaxed);
        if (auto s = c->externo.lock()) {
          c->externoVencido = true;
          s->close(ig);
        }
      }
      if (soloVencida && !c->vencida(t)) return;
      c->sinPlazo();
      c->cortadaPorPlazo = soloVencida;
      if (auto f = c->flujo.lock()) c->cerrarFlujo(f.get());
    });
  }
};

http::response<http::string_body> texto(const Peticion& p, http::status estado, std::string cuerpo) {
  http::response<http::string_body> r{estado, 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::move(cuerpo);
  r.keep_alive(p.msg.keep_alive());
  return r;
}

namespace {

const char* const kMeses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 for a civil date (Howard Hinnant's algorithm), so no time zone enters.
long long diasDesdeEpoca(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string textoFechaHTTP(std::time_t t) {
  static constexpr const char* dias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::tm g = fmt::gmtime(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", dias[g.tm_wday % 7], g.tm_mday, kMeses[g.tm_mon % 12],
                     g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

std::optional<std::time_t> leerFechaHTTP(std::string_view s) {
  char dia[4], mes[4];
  int d, y, hh, mm, ss;
  std::string t(s);
  if (std::sscanf(t.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", dia, &d, mes, &y, &hh, &mm, &ss) != 7) return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mes) == kMeses[i]) m = i + 1;
  if (m < 0) return std::nullopt;
  return static_cast<std::time_t>(diasDesdeEpoca(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 +
                                  hh * 3600 + mm * 60 + ss);
}

namespace {

std::string textoIP(asio::ip::address direccion) {
  if (direccion.is_v6() && direccion.to_v6().is_v4_mapped())
    direccion = asio::ip::make_address_v4(asio::ip::v4_mapped, direccion.to_v6());
  return direccion.to_string();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path percent-decoded; nothing when an escape is malformed or the result holds NUL, CR or LF.
std::optional<std::string> decodificar(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      c = static_cast<char>(a * 16 + b);
      i += 2;
    }
    if (c == '\0' || c == '\r' || c == '\n') return std::nullopt;
    r += c;
  }
  return r;
}

// Splits the request target into scheme, raw path and query; false for a form HTTP does not have.
bool partirDestino(std::string_view t, Peticion& p) {
  if (t == "*") {
    p.rutaCruda = "*";
    return true;
  }
  for (std::string_view esquema : {"http://", "https://"}) {
    if (t.size() > esquema.size() && std::equal(esquema.begin(), esquema.end(), t.begin(),
                                                [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      p.esquema = std::string(esquema.substr(0, esquema.size() - 3));
      t.remove_prefix(esquema.size());
      auto barra = t.find_first_of("/?");
      t = barra == std::string_view::npos ? std::string_view("/") : t.substr(barra);
      if (t[0] == '?') {
        p.rutaCruda = "/";
        p.consulta = std::string(t.substr(1));
        return true;
      }
      break;
    }
  }
  if (t.empty() || t[0] != '/') return false;
  auto q = t.find('?');
  p.rutaCruda = std::string(t.substr(0, q));
  if (q != std::string_view::npos) p.consulta = std::string(t.substr(q + 1));
  return true;
}

// The Date of every answer (RFC 9110 asks an origin with a clock for it), formatted once a second
// per thread.
const std::string& fechaHTTP() {
  thread_local std::time_t ultima = -1;
  thread_local std::string texto;
  std::time_t ahora = std::time(nullptr);
  if (ahora != ultima) {
    texto = textoFechaHTTP(ahora);
    ultima = ahora;
  }
  return texto;
}

// A request body's file that remembers its last write error: the parser reports it like any
// other, and only this tells a full disk from a client's fault.
class ArchivoDeCuerpo {
 public:
  boost::system::error_code fallo;
  bool is_open() const { return f_.is_open(); }
  void close(boost::system::error_code& ec) { f_.close(ec); }
  void open(const char* ruta, beast::file_mode modo, boost::system::error_code& ec) {
    f_.open(ruta, modo, ec);
    if (ec) fallo = ec;
  }
  // Not const: the Windows file's are not.
  std::uint64_t size(boost::system::error_code& ec) { return f_.size(ec); }
  std::uint64_t pos(boost::system::error_code& ec) { return f_.pos(ec); }
  void seek(std::uint64_t o, boost::system::error_code& ec) { f_.seek(o, ec); }
  std::size_t read(void* b, std::size_t n, boost::system::error_code& ec) { return f_.read(b, n, ec); }
  std::size_t write(const void* b, std::size_t n, boost::system::error_code& ec) {
    auto r = f_.write(b, n, ec);
    if (ec) fallo = ec;
    return r;
  }

 private:
  beast::file f_;
};
using CuerpoEnDisco = http::basic_file_body<ArchivoDeCuerpo>;

// 1xx, 204 and 304 answers have no body: whatever the handler gives is dropped and no framing
// header goes out, or a keep-alive client would read those bytes as the start of the next answer.
bool sinCuerpo(unsigned estado) { return estado < 200 || estado == 204 || estado == 304; }

// One connection's answers, written on its stream.
// Every write of an answer has its deadline: a client that stops reading is cut off, and
// whatever it held is let go.
template <class Conexion>
struct EnEscritura {
  Conexion& c;
  EnEscritura(Conexion& c_, Reloj::duration d) : c(c_) { c.plazo(d); }
  ~EnEscritura() { c.sinPlazo(); }
};

// A plain socket as a stream whose writes never wait: what the socket takes at once goes out
// in the call, the rest waits for Asio. Written through Asio, even a write that goes at once
// comes back only after another turn of the event loop (a poll of the system per answer).
// Only where Asio polls for readiness; on Windows every write goes through its completion port.
#if defined(MSG_DONTWAIT) && !defined(BOOST_ASIO_HAS_IOCP)
struct EscrituraInmediata {
  tcp::socket& s;
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    asio::detail::buffer_sequence_adapter<asio::const_buffer, Buffers> bufs(b);
    auto n = asio::detail::socket_ops::send(s.native_handle(), bufs.buffers(), bufs.count(), MSG_DONTWAIT, ec);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    auto n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};
#define MOSKELA_ESCRITURA_INMEDIATA 1
#endif

template <class Flujo, class Conexion>
class RespuestaEn final : public Respuesta {
 public:
  RespuestaEn(Flujo& f, Conexion& c, Reloj::duration escritura, bool keepAlive, bool head)
      : flujo_(f), c_(c), escritura_(escritura), keepAlive_(keepAlive), head_(head) {}

  void cerrarAlTerminar() override { keepAlive_ = false; }

  asio::awaitable<bool> enviar(http::response<http::string_body> r) override { co_return co_await entera(r); }

  asio::awaitable<bool> enviarPrestado(http::response_header<> cabecera, std::string_view cuerpo) override {
    http::response<http::span_body<const char>> r(std::move(cabecera));
    r.body() = {cuerpo.data(), cuerpo.size()};
    co_return co_await entera(r);
  }

  template <class Cuerpo>
  asio::awaitable<bool> entera(http::response<Cuerpo>& r) {
    EnEscritura<Conexion> plazo(c_, escritura_);
    empezada_ = true;
    r.version(11);
    r.keep_alive(keepAlive_ && r.keep_alive());
    if (r.find(http::field::date) == r.end()) r.set(http::field::date, fechaHTTP());
    if (sinCuerpo(r.result_int())) {
      r.body() = typename Cuerpo::value_type{};
      r.erase(http::field::content_length);
      r.erase(http::field::transfer_encoding);
    } else {
      r.prepare_payload();
    }
    if (!r.keep_alive()) keepAlive_ = false;
    // The header is written out here as the serializer would, field by field: its buffer
    // sequence cost more to walk than the rest of a small answer. A small body goes in the same
    // buffer (up to a TLS record), one write and one record.
    std::string_view cuerpo;
    if (!head_) cuerpo = {r.body().data(), r.body().size()};
    estado_ = r.result_int();
    std::string texto;
    bool junto = cuerpo.size() <= kJunto;
    texto.reserve(512 + (junto ? cuerpo.size() : 0));
    char estado[8];
    char* fin = std::to_chars(estado, estado + sizeof estado, r.result_int()).ptr;
    texto.append("HTTP/1.1 ").append(estado, fin).append(" ").append(r.reason()).append("\r\n");
    for (const auto& f : r) texto.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    texto.append("\r\n");
    if (junto) {
      texto.append(cuerpo);
      cuerpo = {};
    }
    const std::size_t delCuerpo = head_ ? 0 : r.body().size();
    auto ec = co_await escribirTodo(texto, cuerpo);
    if (ec) roto_ = true;
    else bytes_ += delCuerpo;
    co_return !ec;
  }

  asio::awaitable<bool> empezar(http::response_header<> cabecera) override {
    EnEscritura<Conexion> plazo(c_, escritura_);
    empezada_ = true;
    res_ = std::make_unique<http::response<http::buffer_body>>(std::move(cabecera));
    res_->version(11);
    res_->keep_alive(keepAlive_);
    if (res_->find(http::field::date) == res_->end()) res_->set(http::field::date, fechaHTTP());
    sinCuerpo_ = sinCuerpo(res_->result_int());
    estado_ = res_->result_int();
    if (sinCuerpo_) {
      res_->erase(http::field::content_length);
      res_->erase(http::field::transfer_encoding);
    } else if (res_->find(http::field::content_length) == res_->end() && !head_) {
      res_->chunked(true);
    }
    sr_ = std::make_unique<http::response_serializer<http::buffer_body>>(*res_);
    // Through Asio, not at once: a file sent right behind its header went slower at once
    // (a 200 KB asset at 16 connections, about a fifth fewer answers a second).
    auto [ec, n] = co_await http::async_write_header(flujo_, *sr_, as_tuple(use_awaitable));
    if (ec) roto_ = true;
    co_return !ec;
  }

  asio::awaitable<bool> cuerpo(std::string_view datos) override {
    if (roto_) co_return false;
    if (head_ || sinCuerpo_ || datos.empty()) co_return true;
    EnEscritura<Conexion> plazo(c_, escritura_);
    res_->body().data = const_cast<char*>(datos.data());
    res_->body().size = datos.size();
    res_->body().more = true;
    auto ec = co_await escribir(*sr_);
    if (ec) roto_ = true;
    else bytes_ += datos.size();
    co_return !ec;
  }

  asio::awaitable<bool> archivo(const plataforma::ArchivoLeido& a, std::uint64_t desde, std::uint64_t largo) override {
    if constexpr (std::is_same_v<Flujo, tcp::socket>) {
      // A plain connection with a known length: the kernel copies the file to the socket.
      if (plataforma::ArchivoLeido::puedeEnviar() && !roto_ && !head_ && !res_->chunked()) {
        auto& s = flujo_;
        boost::system::error_code ec;
        s.native_non_blocking(true, ec);
        EnEscritura<Conexion> plazo(c_, escritura_);
        while (!ec && largo > 0) {
          bool lleno = false;
          auto n = a.enviarA(static_cast<std::intptr_t>(s.native_handle()), desde,
                             static_cast<std::size_t>(std::min<std::uint64_t>(largo, 1u << 30)), lleno);
          if (!n) {
            roto_ = true;
            co_return false;
          }
          if (lleno) {
            std::tie(ec) = co_await s.async_wait(tcp::socket::wait_write, as_tuple(use_awaitable));
            continue;
          }
          if (*n == 0) break;  // the file shrank: the connection ends short
          desde += *n;
          largo -= *n;
          bytes_ += *n;
          c_.plazo(escritura_);  // progress: the deadline starts again
        }
        if (ec || largo > 0) roto_ = true;
        co_return !roto_;
      }
    }
    co_return co_await Respuesta::archivo(a, desde, largo);
  }

  asio::awaitable<bool> terminar(std::string_view ultimo) override {
    if (roto_) co_return false;
    if (head_ || sinCuerpo_) co_return true;
    EnEscritura<Conexion> plazo(c_, escritura_);
    // The last piece and the body's end go out in one write.
    res_->body().data = ultimo.empty() ? nullptr : const_cast<char*>(ultimo.data());
    res_->body().size = ultimo.size();
    res_->body().more = false;
    auto ec = co_await escribir(*sr_);
    if (ec) roto_ = true;
    else bytes_ += ultimo.size();
    co_return !ec;
  }

  bool empezada() const override { return empezada_; }
  /// For the access log: the status given (0: none yet) and the body's bytes sent.
  unsigned estado() const { return estado_; }
  std::uint64_t bytes() const { return bytes_; }
  bool soloCabecera() const override { return head_; }
  // An answer without body is whole once its header is out.
  bool seguir() const { return keepAlive_ && !roto_ && (!res_ || head_ || sinCuerpo_ || sr_->is_done()); }

 private:
  // Writes what the serializer has (to its end, or until a streamed body needs its next piece);
  // each write that moves starts the deadline again, so a client that reads slowly but reads
  // is never cut short, and one that stops is.
  template <class Serializador>
  asio::awaitable<boost::system::error_code> escribir(Serializador& sr) {
    boost::system::error_code ec;
    while (!sr.is_done()) {
      std::size_t n = 0;
      if (inmediata(ec, [&](auto& e) { return http::write_some(e, sr, ec); }, n)) {
        if (ec == http::error::need_buffer) co_return boost::system::error_code{};
        if (ec) break;
        c_.plazo(escritura_);
        continue;
      }
      std::tie(ec, n) = co_await http::async_write_some(flujo_, sr, as_tuple(use_awaitable));
      if (ec == http::error::need_buffer) co_return boost::system::error_code{};
      if (ec) break;
      if (n > 0) c_.plazo(escritura_);
    }
    co_return ec;
  }

  // The most of a body that goes in its header's buffer: a TLS record's worth.
  static constexpr std::size_t kJunto = 16 * 1024;

  // Writes `a` and then `b`, whole, with the same deadlines as `escribir`.
  asio::awaitable<boost::system::error_code> escribirTodo(std::string_view a, std::string_view b) {
    boost::system::error_code ec;
    while (!a.empty() || !b.empty()) {
      std::array<asio::const_buffer, 2> partes{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
      std::size_t n = 0;
      if (!inmediata(ec, [&](auto& e) { return e.write_some(partes, ec); }, n))
        std::tie(ec, n) = co_await flujo_.async_write_some(partes, as_tuple(use_awaitable));
      if (ec) break;
      if (n >= a.size()) {
        b.remove_prefix(n - a.size());
        a = {};
      } else {
        a.remove_prefix(n);
      }
      if (n > 0) c_.plazo(escritura_);
    }
    co_return ec;
  }

  // Runs `escribe` on the socket without waiting; false (and nothing written) when it is not a
  // plain socket, or the socket took nothing now: the caller then writes through Asio.
  template <class Escribe>
  bool inmediata([[maybe_unused]] boost::system::error_code& ec, [[maybe_unused]] Escribe&& escribe,
                 [[maybe_unused]] std::size_t& n) {
#if defined(MOSKELA_ESCRITURA_INMEDIATA)
    if constexpr (std::is_same_v<Flujo, tcp::socket>) {
      EscrituraInmediata e{flujo_};
      n = escribe(e);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        if (n == 0) return false;
      }
      return true;
    }
#endif
    return false;
  }

  Flujo& flujo_;
  Conexion& c_;
  Reloj::duration escritura_;
  bool keepAlive_;
  bool head_;
  bool empezada_ = false;
  bool roto_ = false;
  bool sinCuerpo_ = false;
  unsigned estado_ = 0;
  std::uint64_t bytes_ = 0;
  std::unique_ptr<http::response<http::buffer_body>> res_;
  std::unique_ptr<http::response_serializer<http::buffer_body>> sr_;
};

// What a client reads in an answer the server gives before any handler ran.
std::string_view textoDeError(http::status estado) {
  switch (estado) {
    case http::status::bad_request: return "La petición está mal formada.\n";
    case http::status::payload_too_large: return "La petición es demasiado grande.\n";
    case http::status::service_unavailable: return "El servidor está muy ocupado: intenta de nuevo.\n";
    case http::status::insufficient_storage: return "El servidor se quedó sin lugar en el disco: intenta más tarde.\n";
    default: return "El servidor tuvo un error.\n";
  }
}

std::string respuestaDeError(http::status estado) {
  std::string_view cuerpo = textoDeError(estado);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      static_cast<unsigned>(estado), std::string(http::obsolete_reason(estado)), fechaHTTP(), cuerpo.size(), cuerpo);
}

// An answer before a handler ran (400, 413, 500, 503, 507): the connection is closed after it.
template <class Flujo>
asio::awaitable<void> responderError(Flujo& s, ServidorHTTP::Conexion& c, http::status estado) {
  std::string t = respuestaDeError(estado);
  c.plazo(std::chrono::seconds(5));
  co_await asio::async_write(s, asio::buffer(t), as_tuple(use_awaitable));
}

template <class Flujo>
asio::awaitable<void> malFormada(Flujo& s, ServidorHTTP::Conexion& c) {
  co_await responderError(s, c, http::status::bad_request);
}

}  // namespace

asio::awaitable<bool> Respuesta::archivo(const plataforma::ArchivoLeido& a, std::uint64_t desde, std::uint64_t largo) {
  // Not zero-filled, and no larger than the part: this runs for every request.
  const std::size_t tam = static_cast<std::size_t>(std::min<std::uint64_t>(largo, 64 * 1024));
  auto buf = std::make_unique_for_overwrite<char[]>(tam);
  while (largo > 0) {
    auto n = a.leer(desde, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(largo, tam)));
    if (!n || *n == 0) co_return false;  // the file shrank: the connection ends short, never padded
    if (!co_await cuerpo(std::string_view(buf.get(), *n))) co_return false;
    desde += *n;
    largo -= *n;
  }
  co_return true;
}

namespace {

// Reads the rest of a body, each read with its deadline. `crece`, when given, is told after
// each read and may refuse (no room on disk for it).
template <class Flujo, class Parser>
asio::awaitable<boost::system::error_code> leerCuerpo(Flujo& flujo, beast::flat_buffer& buf, Parser& parser,
                                                      ServidorHTTP::Conexion& c, Reloj::duration plazo,
                                                      const std::function<bool()>& crece = {}) {
  while (!parser.is_done()) {
    c.plazo(plazo);
    auto [ec, n] = co_await http::async_read_some(flujo, buf, parser, as_tuple(use_awaitable));
    if (ec) co_return ec;
    if (crece && !crece()) co_return make_error_code(boost::system::errc::no_space_on_device);
  }
  c.sinPlazo();
  co_return boost::system::error_code{};
}

// "100 Continue", to a client that waits for it before sending its body.
template <class Flujo>
asio::awaitable<boost::system::error_code> decirQueSiga(Flujo& flujo, ServidorHTTP::Conexion& c, Reloj::duration plazo) {
  static constexpr std::string_view sigue = "HTTP/1.1 100 Continue\r\n\r\n";
  c.plazo(plazo);
  auto [ec, n] = co_await asio::async_write(flujo, asio::buffer(sigue), as_tuple(use_awaitable));
  c.sinPlazo();
  co_return ec;
}

// Closing while a body's bytes still arrive would reset the connection, and the reset can take
// the answer just written with it before the client reads it: the sending side is closed first,
// and what comes is read and dropped for a moment (2 s, 1 MiB at most). A coroutine of its own,
// so that its buffer is no part of every connection's frame.
asio::awaitable<void> cerrarSinPrisa(tcp::socket& s, ServidorHTTP::Conexion& c) {
  boost::system::error_code e;
  s.shutdown(tcp::socket::shutdown_send, e);
  c.plazo(std::chrono::seconds(2));
  auto tirar = std::make_unique_for_overwrite<char[]>(16384);
  for (std::size_t total = 0; !e && total < (1u << 20);) {
    std::size_t n;
    std::tie(e, n) = co_await s.async_read_some(asio::buffer(tirar.get(), 16384), as_tuple(use_awaitable));
    total += n;
  }
}

// Watches a waiting request's client: a wake-up whose next byte is the end of the stream means
// it went away; nothing there means the readiness was stale (left from the request already
// read), so it waits on; data means a next request, and the client stays.
class VigiaDeCierre : public std::enable_shared_from_this<VigiaDeCierre> {
 public:
  VigiaDeCierre(tcp::socket& s, std::function<void()> alIrse) : s_(s), alIrse_(std::move(alIrse)) {}
  void esperar() {
    s_.async_wait(tcp::socket::wait_read, [yo = shared_from_this()](boost::system::error_code e) {
      if (e || yo->parado_) return;
      char c;
      boost::system::error_code ec, ig;
      yo->s_.non_blocking(true, ig);
      auto n = yo->s_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
      yo->s_.non_blocking(false, ig);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return yo->esperar();
      if (ec || n == 0) yo->alIrse_();
    });
  }
  // With a poller the wait is left to end by itself, at the client's next request or its
  // leaving (the connection's next read queues behind it): cancelled, it would cost a completion
  // and a turn of the event loop per request. Windows' waits sit in a select() of their own,
  // which is kept small: there nothing else waits on the socket while its request is being
  // handled, so cancelling its operations only ends this watch.
  void parar() {
    if (parado_) return;
    parado_ = true;
#if defined(BOOST_ASIO_HAS_IOCP)
    boost::system::error_code ig;
    s_.cancel(ig);
#endif
  }

 private:
  tcp::socket& s_;
  std::function<void()> alIrse_;
  bool parado_ = false;
};

}  // namespace

CuerpoEnArchivo::CuerpoEnArchivo(const std::string& carpeta) {
  std::error_code ec;
  std::filesystem::path donde = carpeta.empty() ? std::filesystem::temp_directory_path(ec) : comun::rutaFS(carpeta);
  unsigned char azar[12];
  if (!plataforma::bytesAlAzar(azar, sizeof azar)) std::fill(std::begin(azar), std::end(azar), 0);
  std::string nombre = "cuerpo-";
  for (unsigned char b : azar) nombre += fmt::format("{:02x}", b);
  static std::atomic<std::uint64_t> cuenta{0};
  nombre += "-" + std::to_string(++cuenta);
  ruta = comun::textoRuta(donde / nombre);
}

CuerpoEnArchivo::~CuerpoEnArchivo() {
  std::error_code ec;
  std::filesystem::remove(comun::rutaFS(ruta), ec);
  if (cupo) cupo->devolver(tomado);
}

void ServidorHTTP::diagnostico(const std::string& texto) const {
  if (ajustes_.diagnostico) ajustes_.diagnostico(texto);
  else std::fprintf(stderr, "%s\n", texto.c_str());
}

bool Cupo::tomar(std::uint64_t n) {
  auto actual = usado_.load();
  do {
    if (n > maximo_ || actual > maximo_ - n) return false;
  } while (!usado_.compare_exchange_weak(actual, actual + n));
  return true;
}

void Cupo::devolver(std::uint64_t n) { usado_.fetch_sub(n); }

ServidorHTTP::ServidorHTTP(Manejador m, AjustesHTTP a) : manejador_(std::move(m)), ajustes_(a) {
  // A client gone in the middle of a file must never end the program (sendfile to a closed socket).
  plataforma::ignorarTuberiasRotas();
}
ServidorHTTP::~ServidorHTTP() = default;

asio::awaitable<boost::system::error_code> ServidorHTTP::servir(tcp::acceptor& a) {
  std::vector<asio::any_io_executor> bucles;
  {
    std::lock_guard l(mu_);
    bucles = ejecutores_;
  }
  std::vector<std::shared_ptr<tcp::acceptor>> propios;
  if (!bucles.empty()) propios = plataforma::escuchasPorBucle(a, bucles);
  if (propios.empty()) {
    // One accepting task hands each connection to a loop in turn.
    {
      std::lock_guard l(mu_);
      if (cerrando_) co_return boost::system::error_code{};
      aceptador_ = &a;
    }
    std::shared_ptr<tcp::acceptor> prestado(std::shared_ptr<void>{}, &a);
    auto ec = co_await aceptar(prestado, false);
    std::lock_guard l(mu_);
    aceptador_ = nullptr;
    co_return ec;
  }

  // Each loop accepts on a listener of its own, which only that loop's task holds: it must go
  // before its loop does. The first real failure ends them all.
  auto ex = co_await asio::this_coro::executor;
  using Fines = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto fines = std::make_shared<Fines>(ex, propios.size());
  std::vector<std::weak_ptr<tcp::acceptor>> debiles(propios.begin(), propios.end());
  auto cuantos = propios.size();
  for (auto& p : propios) {
    auto bucle = p->get_executor();
    asio::co_spawn(bucle, aceptar(std::move(p), true), [fines](std::exception_ptr e, boost::system::error_code ec) {
      if (e) ec = asio::error::fault;
      fines->try_send(ec);
    });
  }
  propios.clear();
  {
    std::lock_guard l(mu_);
    propios_ = debiles;
    if (cerrando_) cerrarPropios();  // `cerrar` came before the list was there to be closed
  }
  boost::system::error_code primero;
  for (std::size_t i = 0; i < cuantos; ++i) {
    auto [ec] = co_await fines->async_receive(as_tuple(use_awaitable));
    if (ec && !primero) {
      primero = ec;
      std::lock_guard l(mu_);
      cerrarPropios();
    }
  }
  co_return primero;
}

void ServidorHTTP::cerrarPropios() {
  for (auto& w : propios_)
    if (auto p = w.lock())
      asio::post(p->get_executor(), [p] {
        boost::system::error_code ig;
        p->close(ig);
      });
}

asio::awaitable<boost::system::error_code> ServidorHTTP::aceptar(std::shared_ptr<tcp::acceptor> a, bool propio) {
  std::uint64_t tomadas = 0;
  for (;;) {
    asio::any_io_executor destino;
    if (propio) destino = a->get_executor();  // the loop the listener belongs to
    else if (!ejecutores_.empty()) destino = ejecutores_[turno_++ % ejecutores_.size()];
    else destino = asio::make_strand(a->get_executor());
    tcp::endpoint remoto;  // from the accept itself: no separate call to ask for it
    auto [ec, s] = co_await a->async_accept(destino, remoto, as_tuple(use_awaitable));
    {
      std::lock_guard l(mu_);
      if (cerrando_) co_return boost::system::error_code{};
    }
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return boost::system::error_code{};
      // Only a listener that is gone ends the serving. Anything else (out of descriptors or
      // memory, a connection reset before it was taken) passes: keep accepting once it eases,
      // never ending the server for it.
      if (ec == asio::error::bad_descriptor || ec == asio::error::not_socket || !a->is_open()) co_return ec;
      asio::steady_timer t(a->get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(as_tuple(use_awaitable));
      continue;
    }
    // At the cap, the connection just taken waits unserved, and this loop takes no other, until
    // one of ours ends: the next ones wait in the system's queue. Each loop holds at most one
    // such connection, and the count never passes the cap, whichever loop takes its place.
    for (auto n = abiertas_.load(std::memory_order_relaxed);;) {
      if (ajustes_.maxConexiones && n >= ajustes_.maxConexiones) {
        asio::steady_timer t(a->get_executor(), std::chrono::milliseconds(20));
        co_await t.async_wait(as_tuple(use_awaitable));
        {
          std::lock_guard l(mu_);
          if (cerrando_) co_return boost::system::error_code{};
        }
        n = abiertas_.load(std::memory_order_relaxed);
      } else if (abiertas_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
        break;
      }
    }
    if (propio && ++tomadas % 16 == 0) plataforma::cederEscucha(*a);
    auto ex = s.get_executor();
    asio::co_spawn(ex, atenderContada(std::move(s), false, remoto), [this](std::exception_ptr e) {
      // A connection's failure ends that connection only; it is never silent.
      if (e) try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          diagnostico(fmt::format("una conexión terminó con un error inesperado: {}", x.what()));
        }
    });
  }
}

asio::awaitable<void> ServidorHTTP::atender(tcp::socket s, bool segura) {
  boost::system::error_code ec;
  auto remoto = s.remote_endpoint(ec);
  co_await atender(std::move(s), segura, remoto);
}

asio::awaitable<void> ServidorHTTP::atender(tcp::socket s, bool segura, tcp::endpoint remoto) {
  // Handed over by the caller: counted, never held back.
  abiertas_.fetch_add(1, std::memory_order_relaxed);
  co_await atenderContada(std::move(s), segura, remoto);
}

bool ServidorHTTP::registrar(const std::shared_ptr<Conexion>& c, const asio::ip::address& cliente, bool& avisar,
                            std::shared_ptr<ContextoTLS>* tls) {
  std::lock_guard l(mu_);
  if (cerrando_) return false;
  auto& delCliente = porCliente_[cliente];
  if (ajustes_.maxPorCliente && delCliente.abiertas >= ajustes_.maxPorCliente) {
    avisar = !std::exchange(delCliente.avisado, true);
    return false;
  }
  ++delCliente.abiertas;
  ++nuevas_;
  c->reloj = ajustes_.reloj.get();
  c->enLista = conexiones_.insert(conexiones_.end(), c);
  if (tls) *tls = tls_;
  if (!barrido_) {
    barrido_ = std::make_shared<asio::steady_timer>(c->ex);
    asio::co_spawn(c->ex, barrer(barrido_), asio::detached);
  }
  return true;
}

// Takes a connection off the server's list when its task ends, however it ends.
struct ServidorHTTP::Baja {
  ServidorHTTP* s;
  Conexion* c;
  asio::ip::address cliente;
  ~Baja() { s->darDeBaja(c, cliente); }
};

void ServidorHTTP::darDeBaja(Conexion* c, const asio::ip::address& cliente) {
  std::lock_guard l(mu_);
  conexiones_.erase(c->enLista);
  auto it = porCliente_.find(cliente);
  if (it != porCliente_.end() && --it->second.abiertas == 0) porCliente_.erase(it);
}

asio::awaitable<void> ServidorHTTP::atenderContada(tcp::socket s, bool segura, tcp::endpoint remoto) {
  struct Cuenta {
    std::atomic<std::size_t>& n;
    ~Cuenta() { n.fetch_sub(1, std::memory_order_relaxed); }
  } cuenta{abiertas_};
  auto ex = s.get_executor();
  boost::system::error_code ecEp;
  plataforma::sinHerencia(static_cast<std::uintptr_t>(s.native_handle()));
  // Header and body go out in separate writes: without this, Nagle holds the second until the
  // client's delayed ACK (tens of milliseconds per answer).
  s.set_option(tcp::no_delay(true), ecEp);
  // The socket is shared with the closer: a close posted by the server may run after this task
  // has ended (the server keeps the record alive meanwhile), and must then find a socket, not freed memory.
  auto compartido = std::make_shared<tcp::socket>(std::move(s));
  auto yo = std::make_shared<Conexion>();
  yo->ex = ex;
  yo->sobre(compartido);
  yo->local = compartido->local_endpoint(ecEp);  // once: for the certificate and for the request
  std::shared_ptr<ContextoTLS> tls;
  const auto cliente = remoto.address();
  bool avisar = false;
  if (!registrar(yo, cliente, avisar, &tls)) {
    {
      std::lock_guard l(mu_);
      if (cerrando_) co_return;
    }
    if (avisar)
      diagnostico(fmt::format("{} llegó a su límite de {} conexiones abiertas: las siguientes se rechazan mientras tanto",
                              textoIP(cliente), ajustes_.maxPorCliente));
    if (ajustes_.acceso) {
      const std::string ip = textoIP(cliente);
      Acceso a;
      a.ip = ip;
      a.cuando = std::chrono::system_clock::now();
      a.estado = 503;
      a.bytes = textoDeError(http::status::service_unavailable).size();
      ajustes_.acceso(lineaDeAcceso(a));
    }
    // Said without waiting (a client that does not read gets nothing), and closed.
    std::string t = respuestaDeError(http::status::service_unavailable);
    compartido->non_blocking(true, ecEp);
    compartido->send(asio::buffer(t), 0, ecEp);
    compartido->close(ecEp);
    co_return;
  }
  Baja baja{this, yo.get(), cliente};
  if (!tls) {
    co_await bucle(*compartido, *yo, segura, remoto);
    co_return;
  }
  // Plain and TLS share the port: the first bytes tell (0x16 opens a TLS handshake). They are
  // read into the buffer that the handshake or the HTTP parser then starts from, so each byte
  // is delivered once. A client that says nothing for 20 s is closed, and never holds up the others.
  beast::flat_buffer buf;
  yo->plazo(std::chrono::seconds(20));
  // The first bytes are mostly there already: read in the call, not after a turn of the loop.
  auto [ec, n] = co_await FlujoInmediato(*compartido).async_read_some(buf.prepare(4096), as_tuple(use_awaitable));
  if (ec || n == 0) {
    compartido->close(ec);
    co_return;
  }
  buf.commit(n);
  if (static_cast<const unsigned char*>(buf.data().data())[0] == 0x16) co_await atenderTLS(compartido, *yo, remoto, *tls, buf);
  else co_await bucle(*compartido, *yo, false, remoto, std::move(buf));
}

asio::awaitable<void> ServidorHTTP::atender(std::shared_ptr<FlujoEnMemoria> f, tcp::endpoint remoto) {
  abiertas_.fetch_add(1, std::memory_order_relaxed);
  struct Cuenta {
    std::atomic<std::size_t>& n;
    ~Cuenta() { n.fetch_sub(1, std::memory_order_relaxed); }
  } cuenta{abiertas_};
  auto yo = std::make_shared<Conexion>();
  yo->ex = f->get_executor();
  yo->sobre(f);
  bool avisar = false;
  if (!registrar(yo, remoto.address(), avisar, nullptr)) {
    f->close();
    co_return;
  }
  Baja baja{this, yo.get(), remoto.address()};
  co_await bucle(*f, *yo, false, remoto);
}

asio::awaitable<void> ServidorHTTP::barrer(std::shared_ptr<asio::steady_timer> t) {
  for (;;) {
    t->expires_after(kPasoDelBarrido);
    co_await t->async_wait(as_tuple(use_awaitable));
    auto ahora = ajustes_.reloj ? ajustes_.reloj->ahora() : Reloj::now();
    bool devolver = false, fin;
    {
      std::lock_guard l(mu_);
      fin = barrerUnaVez(ahora, devolver);
      // Ends with the last connection; the next one starts it again, so an idle server never wakes.
      if (fin) barrido_.reset();
    }
    if (devolver) devolverMemoria();
    if (fin) co_return;
  }
}

bool ServidorHTTP::barrerUnaVez(Reloj::time_point ahora, bool& devolver) {
  // After a load, what the connections used goes back to the system (the allocator would keep
  // it for good): once most of a peak of connections have ended, or once the server is idle
  // after many connections that came one or a few at a time and so made no peak (a tablet's
  // handshakes, one after another); at most every few seconds while connections remain.
  auto n = conexiones_.size();
  pico_ = std::max(pico_, n);
  const bool espaciada = ahora - ultimaDevolucion_ >= std::chrono::seconds(5);
  if ((pico_ >= 64 && (n == 0 || (n <= pico_ / 2 && espaciada))) || (n == 0 && nuevas_ >= 64 && espaciada)) {
    devolver = true;
    pico_ = n;
    nuevas_ = 0;
    ultimaDevolucion_ = ahora;
  }
  auto ticks = ahora.time_since_epoch().count();
  for (auto& w : conexiones_)
    if (auto c = w.lock(); c && (c->vencida(ticks) || c->externaVencida(ticks))) Conexion::cerrar(c, true);
  // Idle, the sweep goes on until what the last connections used has been given back.
  return conexiones_.empty() && (cerrando_ || nuevas_ < 64);
}

void ServidorHTTP::revisarPlazos() {
  bool devolver = false;
  {
    std::lock_guard l(mu_);
    barrerUnaVez(ajustes_.reloj ? ajustes_.reloj->ahora() : Reloj::now(), devolver);
  }
  if (devolver) devolverMemoria();
}

void ServidorHTTP::devolverMemoria() {
  if (ajustes_.devolverMemoria) ajustes_.devolverMemoria();
  else plataforma::devolverMemoriaLibre();
  devoluciones_.fetch_add(1, std::memory_order_relaxed);
}

template <class Flujo>
asio::awaitable<void> ServidorHTTP::bucle(Flujo& flujo, Conexion& conexion, bool segura, tcp::endpoint remoto,
                                         beast::flat_buffer buf) {
  auto* yo = &conexion;
  bool primera = true;
  bool sinLeer = false;  // the connection ends after an answer given before its body was read
  // Both addresses as text once per connection, not per request (inet_ntop goes through sprintf).
  std::string ipLocal;
  if (!conexion.local.address().is_unspecified()) ipLocal = textoIP(conexion.local.address());
  const std::string ipRemota = textoIP(remoto.address());
  // The access log: a line per request, answered or refused. What it needs of the request is
  // copied once its header is read, since the header then moves into the body's parser.
  const bool anotando = static_cast<bool>(ajustes_.acceso);
  Reloj::time_point inicio{};
  struct {
    std::string metodo, destino, referer, agente;
    unsigned version = 0;
  } pedido;
  auto anotar = [&](unsigned estado, std::uint64_t bytes) {
    if (!anotando) return;
    Acceso a;
    a.ip = ipRemota;
    a.cuando = std::chrono::system_clock::now();
    a.metodo = pedido.metodo;
    a.destino = pedido.destino;
    a.version = pedido.version;
    a.referer = pedido.referer;
    a.agente = pedido.agente;
    a.estado = estado;
    a.bytes = bytes;
    a.tiempo = yo->ahora() - inicio;
    ajustes_.acceso(lineaDeAcceso(a));
  };
  auto anotarError = [&](http::status e) { anotar(static_cast<unsigned>(e), textoDeError(e).size()); };
  // A deadline that passed while the client still owed part of its request: nginx's 408.
  auto anotarSiVencio = [&](const boost::system::error_code& e) {
    if ((e == asio::error::operation_aborted || e == asio::error::bad_descriptor) && yo->cortadaPorPlazo) anotar(408, 0);
  };
  for (;;) {
    if (!primera && buf.size() == 0) {
      yo->plazo(ajustes_.ocioso);
      if constexpr (std::is_same_v<Flujo, tcp::socket>) {
        // With many connections open, a kept-alive one holds no buffer while it waits for its
        // next request (a shop's tablets keep many open, and memory freed in between goes back
        // after a peak). With fewer it keeps its buffer and reads at once: waiting for
        // readability first costs a system call per request (re-arming the poller).
        if (abiertas_.load(std::memory_order_relaxed) > kConexionesConBufer) {
          buf.shrink_to_fit();
          auto [ew] = co_await flujo.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
          if (ew) break;
        }
      }
      auto [ec, n] = co_await flujo.async_read_some(buf.prepare(4096), as_tuple(use_awaitable));
      if (ec) break;
      buf.commit(n);
    }
    // The header first; the body then goes to memory when it is small and its length known,
    // to a private temporary file otherwise, so that a large upload never sits in memory.
    inicio = yo->ahora();
    pedido.version = 0;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(ajustes_.maxCabecera));
    parser.body_limit(ajustes_.maxCuerpo);
    yo->plazo(ajustes_.cabecera);
    // A header already whole in the buffer is parsed here: read through Asio, it would come back
    // only after another turn of the event loop (a poll of the system per request).
    boost::system::error_code ec;
    if (buf.size() > 0) {
      buf.consume(parser.put(buf.data(), ec));
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !parser.is_header_done()) std::tie(ec, std::ignore) = co_await http::async_read_header(flujo, buf, parser, as_tuple(use_awaitable));
    // A request refused while its header is read (a length over the limit) still has its line.
    if (anotando && !parser.get().target().empty()) {
      const auto& h = parser.get();
      pedido.metodo = h.method_string();
      pedido.destino = h.target();
      pedido.version = h.version() >= 11 ? 11 : 10;
      pedido.referer = h[http::field::referer];
      pedido.agente = h[http::field::user_agent];
    }
    if (ec == http::error::body_limit) {  // a declared length over the limit shows with the header
      sinLeer = true;
      co_await responderError(flujo, *yo, http::status::payload_too_large);
      anotarError(http::status::payload_too_large);
      break;
    }
    if (ec) {
      // A deadline shows as an aborted read, or a read on the socket the sweep has closed.
      if (ec != http::error::end_of_stream && ec != asio::error::bad_descriptor && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted && buf.size() > 0) {
        co_await malFormada(flujo, *yo);
        anotarError(http::status::bad_request);
      } else if (buf.size() > 0) {
        anotarSiVencio(ec);
      }
      break;
    }
    yo->ocupada = true;
    const auto& cab = parser.get();
    bool conTE = cab.find(http::field::transfer_encoding) != cab.end();
    bool conCL = cab.find(http::field::content_length) != cab.end();
    auto hosts = cab.count(http::field::host);
    // Both framings at once, a coding other than chunked, a framing that HTTP/1.0 does not have,
    // or a host named twice (or not at all in HTTP/1.1) could be read otherwise by whatever
    // stands in front: refused.
    if ((conTE && conCL) || (conTE && !beast::iequals(cab[http::field::transfer_encoding], "chunked")) ||
        (conTE && cab.version() < 11) || hosts > 1 || (hosts == 0 && cab.version() >= 11)) {
      co_await malFormada(flujo, *yo);
      anotarError(http::status::bad_request);
      break;
    }
    yo->sinPlazo();
    Peticion p;
    std::optional<std::string> ruta;
    if (!partirDestino(cab.target(), p) || !(ruta = decodificar(p.rutaCruda))) {
      co_await malFormada(flujo, *yo);
      anotarError(http::status::bad_request);
      break;
    }
    p.ruta = std::move(*ruta);
    const bool conCuerpo = !parser.is_done();
    bool cerrando = cerrando_.load(std::memory_order_acquire);
    // What is refused from its header alone is answered before a byte of its body is read; a
    // body announced then stays unread, so the connection ends with the answer.
    if (ajustes_.admitir) {
      if (auto respuesta = ajustes_.admitir(cab.method(), p.ruta, conCuerpo)) {
        RespuestaEn<Flujo, Conexion> r(flujo, *yo, ajustes_.escritura, cab.keep_alive() && !conCuerpo && !cerrando,
                                       cab.method() == http::verb::head);
        co_await r.enviar(std::move(*respuesta));
        anotar(r.estado(), r.bytes());
        yo->ocupada = false;
        sinLeer = conCuerpo;
        if (!r.seguir()) break;
        primera = false;
        continue;
      }
    }
    // A client that asks before sending its body is told to go on once the body will be read.
    const bool avisarQueSiga = conCuerpo && cab.version() >= 11 && beast::iequals(cab[http::field::expect], "100-continue");
    boost::system::error_code ec2;
    if (!conCuerpo) {
      p.msg = http::request<http::string_body>(parser.release().base());
    } else if (conCL && parser.content_length() && *parser.content_length() <= ajustes_.enMemoria) {
      http::request_parser<http::string_body> cuerpo(std::move(parser));
      cuerpo.body_limit(ajustes_.maxCuerpo);
      if (avisarQueSiga) ec2 = co_await decirQueSiga(flujo, *yo, ajustes_.escritura);
      if (!ec2) ec2 = co_await leerCuerpo(flujo, buf, cuerpo, *yo, ajustes_.cuerpo);
      if (!ec2) p.msg = cuerpo.release();
    } else {
      auto archivo = std::make_shared<CuerpoEnArchivo>(ajustes_.temporales);
      // The disk space is taken before a byte is written: the whole declared length at once,
      // a chunked body as it grows. A body that does not fit gets 503.
      archivo->cupo = ajustes_.cupo;
      if (archivo->cupo && conCL && parser.content_length()) {
        if (!archivo->cupo->tomar(*parser.content_length())) {
          sinLeer = true;
          co_await responderError(flujo, *yo, http::status::service_unavailable);
          anotarError(http::status::service_unavailable);
          break;
        }
        archivo->tomado = *parser.content_length();
      }
      // A chunked body may end with trailer fields, which the parser adds to the header's: the
      // request keeps the header as it came, so that none reaches the application as a header.
      std::optional<http::request_header<>> cabecera;
      if (!conCL) cabecera.emplace(cab);
      http::request_parser<CuerpoEnDisco> cuerpo(std::move(parser));
      cuerpo.body_limit(ajustes_.maxCuerpo);
      cuerpo.get().body().open(archivo->ruta.c_str(), beast::file_mode::write, ec2);
      std::function<bool()> crece;
      if (archivo->cupo && !conCL)
        crece = [&cuerpo, &archivo] {
          boost::system::error_code e;
          auto tam = cuerpo.get().body().file().pos(e);
          if (e || tam <= archivo->tomado) return !e;
          if (!archivo->cupo->tomar(tam - archivo->tomado)) return false;
          archivo->tomado = tam;
          return true;
        };
      if (!ec2 && avisarQueSiga) ec2 = co_await decirQueSiga(flujo, *yo, ajustes_.escritura);
      if (!ec2) ec2 = co_await leerCuerpo(flujo, buf, cuerpo, *yo, ajustes_.cuerpo, crece);
      auto falloDeDisco = cuerpo.get().body().file().fallo;
      cuerpo.get().body().close();
      if (falloDeDisco) {
        // The server's own disk failed, not the client: said so, and logged.
        bool lleno = falloDeDisco == boost::system::errc::no_space_on_device;
        diagnostico(fmt::format("no se pudo guardar el cuerpo de una petición en {}: {}", archivo->ruta,
                                comun::textoDeSistema(std::error_code(falloDeDisco.value(), std::system_category()))));
        sinLeer = true;
        const auto estado = lleno ? http::status::insufficient_storage : http::status::internal_server_error;
        co_await responderError(flujo, *yo, estado);
        anotarError(estado);
        break;
      }
      if (ec2 == boost::system::errc::no_space_on_device) {
        sinLeer = true;
        co_await responderError(flujo, *yo, http::status::service_unavailable);
        anotarError(http::status::service_unavailable);
        break;
      }
      if (!ec2) {
        std::error_code ecTam;
        archivo->largo = std::filesystem::file_size(comun::rutaFS(archivo->ruta), ecTam);
        if (ecTam) {
          diagnostico(fmt::format("no se pudo medir el cuerpo guardado en {}: {}", archivo->ruta, comun::textoDeSistema(ecTam)));
          sinLeer = true;
          co_await responderError(flujo, *yo, http::status::internal_server_error);
          anotarError(http::status::internal_server_error);
          break;
        }
        p.msg = cabecera ? http::request<http::string_body>(std::move(*cabecera))
                         : http::request<http::string_body>(cuerpo.release().base());
        p.archivo = archivo;
      }
    }
    if (ec2) {
      if (ec2 == http::error::body_limit) {
        sinLeer = true;
        co_await responderError(flujo, *yo, http::status::payload_too_large);
        anotarError(http::status::payload_too_large);
      } else if (ec2 != asio::error::eof && ec2 != http::error::end_of_stream && ec2 != asio::error::connection_reset &&
                 ec2 != asio::error::operation_aborted && ec2 != asio::error::bad_descriptor &&
                 ec2 != http::error::partial_message) {
        co_await malFormada(flujo, *yo);
        anotarError(http::status::bad_request);
      } else {
        anotarSiVencio(ec2);
      }
      break;
    }
    p.segura = segura;
    p.conLargo = !conTE;
    p.ipRemota = ipRemota;
    p.ipLocal = ipLocal;
    p.puertoRemoto = remoto.port();
    p.plazoExterno = yo;
    if constexpr (std::is_same_v<Flujo, FlujoEnMemoria>) {
      p.vigilarCierre = [](std::function<void()>) -> std::function<void()> { return [] {}; };
    } else {
      auto* socket = &beast::get_lowest_layer(flujo);
      p.vigilarCierre = [socket](std::function<void()> alIrse) -> std::function<void()> {
        auto vigia = std::make_shared<VigiaDeCierre>(*socket, std::move(alIrse));
        vigia->esperar();
        return [vigia] { vigia->parar(); };
      };
    }
    RespuestaEn<Flujo, Conexion> r(flujo, *yo, ajustes_.escritura, p.msg.keep_alive() && !cerrando,
                                   p.msg.method() == http::verb::head);
    co_await manejador_(p, r);
    yo->soltar();
    if (!r.empezada()) co_await r.enviar(texto(p, http::status::internal_server_error, "failed to process request\n"));
    anotar(r.estado(), r.bytes());
    yo->ocupada = false;
    if (!r.seguir() || cerrando_.load(std::memory_order_acquire)) break;
    primera = false;
  }
  if constexpr (std::is_same_v<Flujo, tcp::socket>) {
    if (sinLeer && flujo.is_open()) co_await cerrarSinPrisa(flujo, *yo);
  }
  if constexpr (!std::is_same_v<Flujo, tcp::socket> && !std::is_same_v<Flujo, FlujoEnMemoria>) {
    // A TLS connection ends with close_notify: a client keeps its session ticket for a quick
    // resumption only after a clean close. Marking the peer's close as received makes the
    // shutdown send ours and finish, without waiting for an answer.
    if (beast::get_lowest_layer(flujo).is_open()) {
      SSL_set_shutdown(flujo.native_handle(), SSL_RECEIVED_SHUTDOWN);
      yo->plazo(std::chrono::seconds(2));
      co_await flujo.async_shutdown(as_tuple(use_awaitable));
    }
  }
  // Closing sends the end of the stream after whatever is still queued.
  yo->sinPlazo();
  boost::system::error_code ig;
  beast::get_lowest_layer(flujo).close(ig);
}

void ServidorHTTP::repartirEn(std::vector<asio::any_io_executor> ejecutores) {
  std::lock_guard l(mu_);
  ejecutores_ = std::move(ejecutores);
}

void ServidorHTTP::usarTLS(std::shared_ptr<ContextoTLS> tls) {
  std::lock_guard l(mu_);
  tls_ = std::move(tls);
}

asio::awaitable<void> ServidorHTTP::atenderTLS(std::shared_ptr<tcp::socket> base, Conexion& conexion, tcp::endpoint remoto,
                                               ContextoTLS& tls, beast::flat_buffer& inicio) {
  boost::system::error_code ec;
  const auto& local = conexion.local;
  std::vector<unsigned char> direccion;
  if (!local.address().is_unspecified()) {
    if (local.address().is_v4()) {
      auto b = local.address().to_v4().to_bytes();
      direccion.assign(b.begin(), b.end());
    } else {
      auto b = local.address().to_v6().to_bytes();
      direccion.assign(b.begin(), b.end());
    }
  }
  // The certificate follows the address the client dialled, never the name it sends.
  auto ajustes = tls.para(direccion);
  if (!ajustes) {
    base->close(ec);
    co_return;
  }
  // The TLS stream rides on the shared plain one, so the server's closer still reaches it.
  asio::ssl::stream<FlujoInmediato> flujo(*base, *ajustes);
  conexion.plazo(ajustes_.cabecera);
  // The handshake starts from the bytes already read; a client sends nothing more before the
  // server's answer, so the handshake uses them all.
  auto [eh, usados] = co_await flujo.async_handshake(asio::ssl::stream_base::server, inicio.data(), as_tuple(use_awaitable));
  if (eh || usados != inicio.size()) {
    base->close(ec);
    co_return;
  }
  co_await bucle(flujo, conexion, true, remoto);
}

asio::awaitable<void> ServidorHTTP::cerrar(std::chrono::steady_clock::duration limite) {
  std::vector<std::shared_ptr<Conexion>> vivas;
  {
    std::lock_guard l(mu_);
    cerrando_ = true;
    if (aceptador_) {
      auto* a = aceptador_;
      asio::post(a->get_executor(), [a] {
        boost::system::error_code ec;
        a->close(ec);
      });
    }
    cerrarPropios();
    for (auto& w : conexiones_)
      if (auto c = w.lock()) vivas.push_back(c);
  }
  for (auto& c : vivas)
    if (!c->ocupada) Conexion::cerrar(c, false);
  auto fin = std::chrono::steady_clock::now() + limite;
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    bool alguna = false;
    for (auto& c : vivas) alguna = alguna || c->ocupada;
    if (!alguna || std::chrono::steady_clock::now() >= fin) break;
    t.expires_after(std::chrono::milliseconds(50));
    co_await t.async_wait(as_tuple(use_awaitable));
  }
  for (auto& c : vivas) Conexion::cerrar(c, false);
  vivas.clear();
  // Closed connections end their tasks on their own threads, and the sweep ends after the last
  // of them: wait for both, so that none outlives the server.
  auto tope = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool quedan;
    {
      std::lock_guard l(mu_);
      quedan = !conexiones_.empty() || barrido_;
      if (conexiones_.empty() && barrido_)
        asio::post(barrido_->get_executor(), [b = barrido_] { b->cancel(); });
    }
    if (!quedan || std::chrono::steady_clock::now() >= tope) break;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(as_tuple(use_awaitable));
  }
}

}  // namespace web
