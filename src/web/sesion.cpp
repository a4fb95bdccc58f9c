// The connection room: one connection from its first byte to its close, as a loop of named
// phases on one state (Sesion), each a short function; and how a connection starts (plain or
// TLS, told by its first bytes).
#include "web/conexion.hpp"
#include "web/peticion.hpp"
#include "web/respuesta.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/file_body.hpp>

#include <array>
#include <filesystem>
#include <type_traits>

#include <fmt/format.h>

#include "comun/rutas_fs.hpp"
#include "plataforma/sistema.hpp"
#include "web/accesos.hpp"
#include "web/tls.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace web {

namespace {

// Where TLS shares the port, a new connection's first bytes come within this.
constexpr std::chrono::seconds kPrimerosBytes(20);

}  // namespace

/// One connection's requests, one after another, from the first byte to the close. Each phase
/// returns whether the connection goes on; one that ends it has given whatever answer was due.
template <class Flujo>
class Sesion {
  using Conexion = ServidorHTTP::Conexion;

 public:
  Sesion(ServidorHTTP& s, Flujo& f, Conexion& c, bool segura, tcp::endpoint remoto, beast::flat_buffer buf, bool aparcable)
      : s_(s), a_(s.ajustes_), flujo_(f), c_(c), segura_(segura), remoto_(remoto), buf_(std::move(buf)), aparcable_(aparcable) {
    if (c.ipRemota.empty()) {
      if (!c.local.address().is_unspecified()) c.ipLocal = textoIP(c.local.address());
      c.ipRemota = textoIP(remoto.address());
    }
  }

  /// True when the connection is left parked, to be served on by another task.
  asio::awaitable<bool> correr() {
    // The steps that mostly finish at once are plain calls: a coroutine of their own would be
    // one more frame made, resumed and freed for each request (and, for the wait, one more
    // block brought back into the cache when a request comes with many connections open).
    for (bool primera = true;; primera = false) {
      // Idle between requests, until the next one's first bytes.
      if (!primera && buf_.size() == 0) {
        if (empezarEspera()) co_return true;
        auto [ec, n] = co_await flujo_.async_read_some(buf_.prepare(4096), as_tuple(use_awaitable));
        const auto espera = acabarEspera(ec, n);
        if (espera == Espera::aparcar) co_return true;
        if (espera == Espera::fin) break;
      }
      if (!co_await leerCabecera()) break;
      if (!revisarEncuadre()) {
        co_await rechazar(http::status::bad_request);
        break;
      }
      if (a_.admitir) {
        if (auto respuesta = a_.admitir(parser_->get().method(), p_.ruta, conCuerpo_)) {
          if (!co_await rehusar(*respuesta)) break;
          p_ = Peticion{};  // each request starts from an empty one (as `responder` leaves it)
          continue;
        }
      }
      if (conCuerpo_) {
        if (!co_await leerCuerpo()) break;
      } else {
        p_.msg = http::request<http::string_body>(parser_->release().base());
      }
      if (!co_await responder()) break;
    }
    co_await terminar();
    co_return false;
  }

 private:
  enum class Espera { pedido, aparcar, fin };
  static constexpr bool kPlana = std::is_same_v<Flujo, tcp::socket>;

  // The start of a wait for the next request: its deadline and phase. True when the connection
  // is to wait parked instead.
  bool empezarEspera() {
    // One reading of the clock for the wait's start, one for its end (the header's start).
    const auto desde = c_.ahora();
    c_.plazoHasta(desde + a_.ocioso);
    c_.esperaAlCliente(Conexion::Fase::ociosa, desde);
    // With many connections open, one that has waited a while is parked by the sweep, its task
    // and buffer gone (a shop's tablets keep many open, and what a waiting task holds adds up).
    // The next request mostly comes sooner under load: it finds the task and reads at once (a
    // new task per request would cost more than it saves).
    // One whose requests do not come in quick succession is parked at once.
    if constexpr (kPlana) {
      if (aparcable_ && s_.abiertas_.load(std::memory_order_relaxed) > a_.aparcarDesde) {
        if (!c_.seguida) return true;
        c_.aparcable.store(true, std::memory_order_relaxed);
      }
    }
    return false;
  }

  // What the read that ended the wait brought.
  Espera acabarEspera(const boost::system::error_code& ec, std::size_t n) {
    llego_ = c_.ahora();
    if constexpr (kPlana) {
      c_.aparcable.store(false, std::memory_order_relaxed);
      c_.llegoTrasEspera(*llego_);
      // Cancelled for the park, and neither closed since nor anything read: nothing is lost.
      if (std::exchange(c_.aparcarPedido, false) && ec == asio::error::operation_aborted && flujo_.is_open())
        return Espera::aparcar;
    }
    if (ec) return Espera::fin;
    buf_.commit(n);
    return Espera::pedido;
  }

  // The header, whole, within its deadline.
  asio::awaitable<bool> leerCabecera() {
    inicio_ = llego_ ? *std::exchange(llego_, std::nullopt) : c_.ahora();
    c_.esperaAlCliente(Conexion::Fase::pedido, inicio_);
    pedido_.version = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(a_.maxCabecera));
    parser_->body_limit(a_.maxCuerpo);
    c_.plazoHasta(inicio_ + a_.cabecera);
    // A header already whole in the buffer is parsed here: read through Asio, it would come back
    // only after another turn of the event loop (a poll of the system per request).
    boost::system::error_code ec;
    if (const auto d = static_cast<const char*>(buf_.data().data()); buf_.size() == 0 || d[0] == '\r' || d[0] == '\n') {
      if (!co_await saltarLineasVacias()) co_return false;
    }
    if (buf_.size() > 0) {
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec == http::error::need_more) ec = {};
    }
    if (!ec && !parser_->is_header_done())
      std::tie(ec, std::ignore) = co_await http::async_read_header(flujo_, buf_, *parser_, as_tuple(use_awaitable));
    // A request refused while its header is read (a length over the limit) still has its line.
    if (s_.ajustes_.acceso && !parser_->get().target().empty()) {
      const auto& h = parser_->get();
      pedido_.metodo = h.method_string();
      pedido_.destino = h.target();
      pedido_.version = h.version() >= 11 ? 11 : 10;
      pedido_.referer = h[http::field::referer];
      pedido_.agente = h[http::field::user_agent];
    }
    // A declared length over the limit shows with the header.
    if (ec == http::error::body_limit) co_return co_await rechazarSinLeer(http::status::payload_too_large);
    if (ec) {
      // Nothing of a request yet: the connection just ends. A header cut short by the client's
      // end of the stream is a malformed request.
      if (buf_.size() == 0) co_return false;
      if (!seFue(ec)) co_return co_await rechazar(http::status::bad_request);
      anotarSiVencio(ec);
      co_return false;
    }
    c_.ocupada = true;
    co_return true;
  }

  // Empty lines before a request line are ignored (RFC 9112 §2.2: some clients send one after a
  // body); a few, not a stream of them. False when the client went away meanwhile.
  asio::awaitable<bool> saltarLineasVacias() {
    for (int vacias = 0; vacias < 4;) {
      std::string_view d(static_cast<const char*>(buf_.data().data()), buf_.size());
      if (d.starts_with("\r\n") || d.starts_with('\n')) {
        buf_.consume(d[0] == '\n' ? 1 : 2);
        ++vacias;
        continue;
      }
      if (!d.empty() && d != "\r") break;
      // The read the header's would have made: nothing of a request came yet.
      auto [ec, n] = co_await flujo_.async_read_some(buf_.prepare(4096), as_tuple(use_awaitable));
      if (ec) co_return false;
      buf_.commit(n);
    }
    co_return true;
  }

  // The message's framing and target. Both framings at once, a coding other than chunked, a
  // framing that HTTP/1.0 does not have, or a host named twice (or not at all in HTTP/1.1)
  // could be read otherwise by whatever stands in front: refused; so is a host that is no
  // host, before it reaches the application as its name and port.
  bool revisarEncuadre() {
    const auto& cab = parser_->get();
    conTE_ = cab.find(http::field::transfer_encoding) != cab.end();
    conCL_ = cab.find(http::field::content_length) != cab.end();
    const auto hosts = cab.count(http::field::host);
    if ((conTE_ && conCL_) || (conTE_ && !beast::iequals(cab[http::field::transfer_encoding], "chunked")) ||
        (conTE_ && cab.version() < 11) || hosts > 1 || (hosts == 0 && cab.version() >= 11) ||
        (hosts == 1 && !hostValido(cab[http::field::host])))
      return false;
    c_.sinPlazo();
    std::optional<std::string> ruta;
    if (!partirDestino(cab.target(), p_) || !(ruta = decodificar(p_.rutaCruda)))
      return false;
    p_.ruta = std::move(*ruta);
    conCuerpo_ = !parser_->is_done();
    return true;
  }

  // What is refused from its header alone is answered before a byte of its body is read; a
  // body announced then stays unread, so the connection ends with the answer. Whether the
  // connection takes another request.
  asio::awaitable<bool> rehusar(http::response<http::string_body>& respuesta) {
    const auto& cab = parser_->get();
    RespuestaEn<Flujo> r(flujo_, c_, a_.escritura, cab.keep_alive() && !conCuerpo_, cab.method() == http::verb::head, s_.cerrando_,
                         cab.version() < 11);
    co_await r.enviar(std::move(respuesta));
    anotar(r.estado(), r.bytes());
    c_.ocupada = false;
    sinLeer_ = conCuerpo_;
    co_return r.seguir() && !s_.cerrando_.load(std::memory_order_acquire);
  }

  // A body, to memory when it is small and its length known, to a private temporary file
  // otherwise, so that a large upload never sits in memory.
  asio::awaitable<bool> leerCuerpo() {
    // A client that asks before sending its body is told to go on once the body will be read.
    const auto& cab = parser_->get();
    avisarQueSiga_ = cab.version() >= 11 && beast::iequals(cab[http::field::expect], "100-continue");
    if (conCL_ && parser_->content_length() && *parser_->content_length() <= a_.enMemoria) co_return co_await aMemoria();
    co_return co_await aArchivo();
  }

  asio::awaitable<bool> aMemoria() {
    http::request_parser<http::string_body> cuerpo(std::move(*parser_));
    cuerpo.body_limit(a_.maxCuerpo);
    boost::system::error_code ec;
    if (avisarQueSiga_) ec = co_await decirQueSiga();
    if (!ec) ec = co_await leerHastaElFin(cuerpo);
    if (ec) co_return co_await fallaDelCuerpo(ec);
    p_.msg = cuerpo.release();
    co_return true;
  }

  asio::awaitable<bool> aArchivo() {
    auto archivo = std::make_shared<CuerpoEnArchivo>(a_.temporales);
    // The disk space is taken before a byte is written: the whole declared length at once, a
    // chunked body as it grows. A body that does not fit gets 503.
    archivo->cupo = a_.cupo;
    if (archivo->cupo && conCL_ && parser_->content_length()) {
      if (!archivo->cupo->tomar(*parser_->content_length())) co_return co_await rechazarSinLeer(http::status::service_unavailable);
      archivo->tomado = *parser_->content_length();
    }
    // A chunked body may end with trailer fields, which the parser adds to the header's: the
    // request keeps the header as it came, so that none reaches the application as a header.
    std::optional<http::request_header<>> cabecera;
    if (!conCL_) cabecera.emplace(parser_->get());
    http::request_parser<CuerpoEnDisco> cuerpo(std::move(*parser_));
    cuerpo.body_limit(a_.maxCuerpo);
    boost::system::error_code ec;
    cuerpo.get().body().open(archivo->ruta.c_str(), beast::file_mode::write, ec);
    std::function<bool()> crece;
    if (archivo->cupo && !conCL_)
      crece = [&cuerpo, &archivo] {
        boost::system::error_code e;
        auto tam = cuerpo.get().body().file().pos(e);
        if (e || tam <= archivo->tomado) return !e;
        if (!archivo->cupo->tomar(tam - archivo->tomado)) return false;
        archivo->tomado = tam;
        return true;
      };
    if (!ec && avisarQueSiga_) ec = co_await decirQueSiga();
    if (!ec) ec = co_await leerHastaElFin(cuerpo, crece);
    auto falloDeDisco = cuerpo.get().body().file().fallo;
    cuerpo.get().body().close();
    if (falloDeDisco) {
      // The server's own disk failed, not the client: said so, and logged.
      const bool lleno = falloDeDisco == boost::system::errc::no_space_on_device;
      s_.diagnostico(fmt::format("no se pudo guardar el cuerpo de una petición en {}: {}", archivo->ruta,
                                 comun::textoDeSistema(static_cast<std::error_code>(falloDeDisco))));
      co_return co_await rechazarSinLeer(lleno ? http::status::insufficient_storage : http::status::internal_server_error);
    }
    if (ec == boost::system::errc::no_space_on_device) co_return co_await rechazarSinLeer(http::status::service_unavailable);
    if (ec) co_return co_await fallaDelCuerpo(ec);
    std::error_code ecTam;
    archivo->largo = std::filesystem::file_size(comun::rutaFS(archivo->ruta), ecTam);
    if (ecTam) {
      s_.diagnostico(fmt::format("no se pudo medir el cuerpo guardado en {}: {}", archivo->ruta, comun::textoDeSistema(ecTam)));
      co_return co_await rechazarSinLeer(http::status::internal_server_error);
    }
    p_.msg = cabecera ? http::request<http::string_body>(std::move(*cabecera)) : http::request<http::string_body>(cuerpo.release().base());
    p_.archivo = archivo;
    co_return true;
  }

  // Reads the rest of a body, each read with its deadline. `crece`, when given, is told after
  // each read and may refuse (no room on disk for it).
  template <class Parser>
  asio::awaitable<boost::system::error_code> leerHastaElFin(Parser& parser, const std::function<bool()>& crece = {}) {
    const auto desde = c_.ahora();
    std::uint64_t recibidos = 0;
    while (!parser.is_done()) {
      plazoDelCuerpo(desde, recibidos);
      auto [ec, n] = co_await http::async_read_some(flujo_, buf_, parser, as_tuple(use_awaitable));
      if (ec) co_return ec;
      recibidos += n;
      c_.esperaAlCliente(Conexion::Fase::pedido);
      if (crece && !crece()) co_return make_error_code(boost::system::errc::no_space_on_device);
    }
    c_.sinPlazo();
    co_return boost::system::error_code{};
  }

  // The next bytes within `cuerpo`, and the body as a whole at its least pace once its grace
  // has passed: `recibidos` since `desde` buy a second for each `ritmoCuerpo` bytes.
  void plazoDelCuerpo(RelojFijo::time_point desde, std::uint64_t recibidos) {
    auto limite = c_.ahora() + a_.cuerpo;
    if (a_.ritmoCuerpo) {
      const auto ganado = std::chrono::duration_cast<RelojFijo::duration>(
          std::chrono::duration<double>(static_cast<double>(recibidos) / static_cast<double>(a_.ritmoCuerpo)));
      limite = std::min(limite, desde + a_.graciaCuerpo + ganado);
    }
    c_.plazoHasta(limite);
  }

  // "100 Continue", to a client that waits for it before sending its body.
  asio::awaitable<boost::system::error_code> decirQueSiga() {
    static constexpr std::string_view sigue = "HTTP/1.1 100 Continue\r\n\r\n";
    c_.plazo(a_.escritura);
    auto [ec, n] = co_await asio::async_write(flujo_, asio::buffer(sigue), as_tuple(use_awaitable));
    c_.sinPlazo();
    co_return ec;
  }

  // The handler's answer, and whether the connection takes another request.
  asio::awaitable<bool> responder() {
    c_.fase.store(Conexion::Fase::trabajo, std::memory_order_relaxed);
    p_.segura = segura_;
    p_.conLargo = !conTE_;
    p_.ipRemota = c_.ipRemota;
    p_.ipLocal = c_.ipLocal;
    p_.puertoRemoto = remoto_.port();
    p_.plazoExterno = &c_;
    p_.vigilarCierre = [f = &flujo_](std::function<void()> alIrse) { return Rasgos<Flujo>::vigilarCierre(*f, std::move(alIrse)); };
    RespuestaEn<Flujo> r(flujo_, c_, a_.escritura, p_.msg.keep_alive(), p_.msg.method() == http::verb::head, s_.cerrando_,
                         p_.msg.version() < 11);
    co_await s_.manejador_(p_, r);
    c_.soltar();
    if (!r.empezada()) co_await r.enviar(texto(p_, http::status::internal_server_error, "failed to process request\n"));
    anotar(r.estado(), r.bytes());
    c_.ocupada = false;
    p_ = Peticion{};  // a body on disk goes now, not with the next request
    // A stop that came while the answer went out: the stop closed the idle connections already.
    co_return r.seguir() && !s_.cerrando_.load(std::memory_order_acquire);
  }

  // The end: a lingering close after an answer given before its body was read, a close_notify
  // over TLS, then the close, which sends the end of the stream after whatever is still queued.
  asio::awaitable<void> terminar() {
    auto& base = beast::get_lowest_layer(flujo_);
    if constexpr (Rasgos<Flujo>::cerrarSinPrisa) {
      if (sinLeer_ && base.is_open()) co_await cerrarSinPrisa();
    }
    if constexpr (Rasgos<Flujo>::tls) {
      // A client keeps its session ticket for a quick resumption only after a clean close.
      // Marking the peer's close as received makes the shutdown send ours and finish, without
      // waiting for an answer.
      if (base.is_open()) {
        SSL_set_shutdown(flujo_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        c_.plazo(std::chrono::seconds(2));
        co_await flujo_.async_shutdown(as_tuple(use_awaitable));
      }
    }
    c_.sinPlazo();
    boost::system::error_code ig;
    base.close(ig);
  }

  // Closing while a body's bytes still arrive would reset the connection, and the reset can
  // take the answer just written with it before the client reads it: the sending side is closed
  // first, and what comes is read and dropped for a moment (2 s, 1 MiB at most). A coroutine of
  // its own, so that its buffer is no part of every connection's frame.
  asio::awaitable<void> cerrarSinPrisa() {
    c_.esperaAlCliente(Conexion::Fase::ociosa);
    Rasgos<Flujo>::cerrarEnvio(flujo_);
    c_.plazo(std::chrono::seconds(2));
    auto tirar = std::make_unique_for_overwrite<char[]>(16384);
    boost::system::error_code e;
    for (std::size_t total = 0; !e && total < (1u << 20);) {
      std::size_t n;
      std::tie(e, n) = co_await flujo_.async_read_some(asio::buffer(tirar.get(), 16384), as_tuple(use_awaitable));
      total += n;
    }
  }

  // A request refused before a handler ran; the connection ends with the answer.
  asio::awaitable<bool> rechazar(http::status e) {
    co_await responderError(flujo_, c_, e);
    anotar(static_cast<unsigned>(e), textoDeError(e).size());
    co_return false;
  }
  // The same, with the body left unread: the close lingers.
  asio::awaitable<bool> rechazarSinLeer(http::status e) {
    sinLeer_ = true;
    co_return co_await rechazar(e);
  }

  // A body that broke off: too large, malformed, or its client gone (nothing to answer).
  asio::awaitable<bool> fallaDelCuerpo(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) co_return co_await rechazarSinLeer(http::status::payload_too_large);
    // A body cut short by the client's end of the stream: it went away.
    if (!seFue(ec) && ec != http::error::partial_message) co_return co_await rechazar(http::status::bad_request);
    anotarSiVencio(ec);
    co_return false;
  }

  // The access log: a line per request, answered or refused.
  void anotar(unsigned estado, std::uint64_t bytes) {
    if (!a_.acceso) return;
    Acceso a;
    a.ip = c_.ipRemota;
    a.cuando = std::chrono::system_clock::now();
    a.metodo = pedido_.metodo;
    a.destino = pedido_.destino;
    a.version = pedido_.version;
    a.referer = pedido_.referer;
    a.agente = pedido_.agente;
    a.estado = estado;
    a.bytes = bytes;
    a.tiempo = c_.ahora() - inicio_;
    a_.acceso(lineaDeAcceso(a));
  }
  // A deadline that passed while the client still owed part of its request: nginx's 408.
  void anotarSiVencio(const boost::system::error_code& e) {
    if ((e == asio::error::operation_aborted || e == asio::error::bad_descriptor) && c_.cortadaPorPlazo) anotar(408, 0);
  }

  ServidorHTTP& s_;
  const AjustesHTTP& a_;
  Flujo& flujo_;
  Conexion& c_;
  const bool segura_;
  const tcp::endpoint remoto_;
  beast::flat_buffer buf_;
  const bool aparcable_;
  // The request in hand: its header's parser, then the request for the handler.
  std::optional<http::request_parser<http::empty_body>> parser_;
  Peticion p_;
  bool conTE_ = false, conCL_ = false, conCuerpo_ = false, avisarQueSiga_ = false;
  bool sinLeer_ = false;   // an answer went before the body was read: the close lingers
  std::optional<RelojFijo::time_point> llego_;  ///< when the bytes that ended a wait for a request came
  // What the access log needs of the request, copied once its header is read, since the header
  // then moves into the body's parser.
  RelojFijo::time_point inicio_{};
  struct {
    std::string metodo, destino, referer, agente;
    unsigned version = 0;
  } pedido_;
};

template <class Flujo>
asio::awaitable<bool> ServidorHTTP::sesion(Flujo& f, Conexion& c, bool segura, tcp::endpoint remoto, beast::flat_buffer buf,
                                           bool aparcable) {
  Sesion<Flujo> s(*this, f, c, segura, remoto, std::move(buf), aparcable);
  co_return co_await s.correr();
}

namespace {

// At the client's cap: told so in what it speaks, never waited on for long (a client that does
// not read gets nothing), and closed. Where TLS shares the port, a client that opens a
// handshake gets a TLS alert, not plain text it would take for a broken handshake; one silent
// for a second is taken for a plain one.
asio::awaitable<void> rechazarAlTope(tcp::socket& s, bool conTLS) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  unsigned char primero = 0;
  auto mirar = [&] { return s.receive(asio::buffer(&primero, 1), tcp::socket::message_peek, ec) == 1; };
  bool tls = false;
  if (conTLS) {
    bool hay = mirar();
    if (!hay && ec == asio::error::would_block) {
      asio::steady_timer espera(s.get_executor(), std::chrono::seconds(1));
      using namespace asio::experimental::awaitable_operators;
      auto llego = co_await (s.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable)) ||
                             espera.async_wait(as_tuple(use_awaitable)));
      if (llego.index() == 0) hay = mirar();
    }
    tls = hay && primero == 0x16;
  }
  // A fatal "internal_error" alert, as a plain record: no keys exist yet.
  static constexpr unsigned char alerta[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x50};
  const std::string t = tls ? std::string(reinterpret_cast<const char*>(alerta), sizeof alerta)
                            : respuestaDeError(http::status::service_unavailable);
  s.send(asio::buffer(t), 0, ec);
  s.close(ec);
}

}  // namespace

// A plain connection parked before a request (`AjustesHTTP::aparcarDesde`): what its next
// request needs, and room for that request's first bytes, which a read pending on the socket fills.
struct ServidorHTTP::Aparcada {
  ServidorHTTP& servidor;
  Contada cuenta;
  std::shared_ptr<tcp::socket> socket;
  std::shared_ptr<Conexion> conexion;
  Alta alta;
  tcp::endpoint remoto;
  bool segura;
  bool aparcable;
  bool entrePedidos = false;  ///< parked after a request (not before its first)
  /// Until its first bytes, where TLS shares the port: they tell what the connection speaks.
  std::shared_ptr<ContextoTLS> tls;
  // Most requests (a tablet's, with its cookie) fit in a few of these; the rest is read by the task.
  std::array<char, 256> inicio;
};

namespace {

// The parked read's memory is taken for it alone: Asio's recycled blocks (a frame's, often a
// kilobyte) would be kept by it as long as the connection waits.
template <class T>
struct SoloParaEsta {
  using value_type = T;
  SoloParaEsta() = default;
  template <class U>
  SoloParaEsta(const SoloParaEsta<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const SoloParaEsta<U>&) const noexcept { return true; }
};

}  // namespace

void ServidorHTTP::aparcar(std::unique_ptr<Aparcada> a) {
  a->servidor.aparcadas_.fetch_add(1, std::memory_order_relaxed);
  auto& socket = *a->socket;
  auto destino = asio::buffer(a->inicio);
  socket.async_read_some(destino, asio::bind_allocator(SoloParaEsta<void>(), [a = std::move(a)](boost::system::error_code ec, std::size_t n) mutable {
    // Gone, or closed by the sweep or the stop: its place, its count and its socket go with it.
    if (ec || n == 0) return;
    auto& servidor = a->servidor;
    auto ex = a->socket->get_executor();
    asio::co_spawn(ex, servidor.reanudar(std::move(a), n), [&servidor](std::exception_ptr e) { servidor.alFallarConexion(e); });
  }));
}

asio::awaitable<void> ServidorHTTP::reanudar(std::unique_ptr<Aparcada> a, std::size_t leidos) {
  // A new connection's first bytes say nothing of how its next requests will come.
  if (a->entrePedidos) a->conexion->llegoTrasEspera();
  beast::flat_buffer buf;
  buf.commit(asio::buffer_copy(buf.prepare(4096), asio::buffer(a->inicio.data(), leidos)));
  co_await continuar(std::move(a), std::move(buf));
}

asio::awaitable<void> ServidorHTTP::continuar(std::unique_ptr<Aparcada> a, beast::flat_buffer buf) {
  if (auto tls = std::move(a->tls)) {
    // Plain and TLS share the port: the first bytes tell (0x16 opens a TLS handshake). They are
    // read into the buffer that the handshake or the HTTP parser then starts from, so each byte
    // is delivered once. A client that says nothing for 20 s is closed, and never holds up the others.
    if (buf.size() == 0) {
      a->conexion->plazo(kPrimerosBytes);
      // The first bytes are mostly there already: read in the call, not after a turn of the loop.
      auto [ec, n] = co_await FlujoInmediato(*a->socket).async_read_some(buf.prepare(4096), as_tuple(use_awaitable));
      if (ec || n == 0) {
        a->socket->close(ec);
        co_return;
      }
      buf.commit(n);
    }
    if (static_cast<const unsigned char*>(buf.data().data())[0] == 0x16) {
      co_await atenderTLS(a->socket, *a->conexion, a->remoto, *tls, buf);
      co_return;
    }
  }
  if (co_await sesion(*a->socket, *a->conexion, a->segura, a->remoto, std::move(buf), a->aparcable)) {
    a->entrePedidos = true;
    aparcar(std::move(a));
  }
}

void ServidorHTTP::alFallarConexion(std::exception_ptr e) const {
  // A connection's failure ends that connection only; it is never silent.
  if (e) try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      diagnostico(fmt::format("una conexión terminó con un error inesperado: {}", x.what()));
    }
}

asio::awaitable<void> ServidorHTTP::atenderContada(tcp::socket s, bool segura, tcp::endpoint remoto, bool aparcable) {
  Contada cuenta(abiertas_);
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
  auto alta = registrar(yo, remoto.address(), &tls);
  if (!alta) {
    if (alta.rechazo == Rechazo::cerrando) co_return;
    co_await rechazarAlTope(*compartido, tls != nullptr);
    co_return;
  }
  // (A braced list is evaluated in order: tls is read before it moves.)
  std::unique_ptr<Aparcada> a(new Aparcada{*this, std::move(cuenta), std::move(compartido), std::move(yo), std::move(alta), remoto,
                                           segura && !tls, aparcable, false, std::move(tls), {}});
  // With many open, a new connection too waits for its first bytes parked.
  if (aparcable && abiertas_.load(std::memory_order_relaxed) > ajustes_.aparcarDesde) {
    a->conexion->plazo(a->tls ? kPrimerosBytes : ajustes_.cabecera);
    aparcar(std::move(a));
    co_return;
  }
  co_await continuar(std::move(a), {});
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
  co_await sesion(flujo, conexion, true, remoto);
}

asio::awaitable<void> ServidorHTTP::atender(std::shared_ptr<FlujoEnMemoria> f, tcp::endpoint remoto) {
  abiertas_.fetch_add(1, std::memory_order_relaxed);
  Contada cuenta(abiertas_);
  auto yo = std::make_shared<Conexion>();
  yo->ex = f->get_executor();
  yo->sobre(f);
  auto alta = registrar(yo, remoto.address(), nullptr);
  if (!alta) {
    f->close();
    co_return;
  }
  co_await sesion(*f, *yo, false, remoto);
}

}  // namespace web
