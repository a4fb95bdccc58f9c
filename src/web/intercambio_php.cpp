// One request's way through the pool: a worker taken, the request sent to it, PHP's answer read
// as it comes and written to the client from the answer's own buffer, the worker given back the
// moment PHP ends; a refusal hands the request to the next worker.
#include "web/grupo_php.hpp"
#include "web/tampon.hpp"

#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "comun/duracion.hpp"
#include "comun/rutas_fs.hpp"
#include "comun/texto.hpp"
#include "plataforma/escucha.hpp"
#include "plataforma/sistema.hpp"
#include "web/fastcgi.hpp"

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace web {

namespace {

// PHP's own framing and the connection's are the front's to set: passed on, a declared length
// that is not what PHP sends would put a second, forged answer on a kept-alive connection.
bool deLaConexion(std::string_view nombre) {
  for (std::string_view h : {"content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection", "te",
                             "trailer", "upgrade"})
    if (boost::beast::iequals(nombre, h)) return true;
  return false;
}

// A declared length: digits only, nothing else.
std::optional<std::uint64_t> largoDeclarado(std::string_view v) {
  if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(v));
}

}  // namespace

// One request's exchange with its worker: the request sent, PHP's answer read as it comes and
// written to the client from the answer's own buffer, so that the worker goes back the moment
// PHP ends, whatever the client does.
class GrupoPHP::Intercambio {
 public:
  Intercambio(GrupoPHP& g, Peticion& p, Respuesta& r, Prestamo& prestamo)
      : g_(g), p_(p), r_(r), prestamo_(prestamo), t_(g.trabajadores_[prestamo.trabajador]) {}

  asio::awaitable<void> correr(const std::string& cabeza, std::string& envio, Tomado& tomado) {
    auto ex = co_await asio::this_coro::executor;
    s_ = std::make_shared<tcp::socket>(ex);
    std::size_t enviados = 0;
    boost::system::error_code ec;
    prestamo_.abierta.vida = tomado.abierta.vida;
    conservar_ = tomado.abierta.mantener;
    if (!tomado.entregada && !envio.empty()) {
      // A free worker: connected and sent to at once, as a worker's giver does for a waiter
      // (Asio's connect would wait for the connection through the event loop first).
      tomado.entregada = g_.entregar(envio, prestamo_.trabajador, ex, std::move(tomado.abierta));
      if (tomado.entregada) g_.contar(prestamo_.trabajador);
    }
    if (tomado.entregada) {  // connected and sent to already, the request's start at least
      *s_ = std::move(tomado.entregada->conexion);
      enviados = tomado.entregada->enviados;
      tomado.entregada.reset();
    } else if (auto r = reusar(std::move(tomado.abierta.conexion), t_.destino.protocol(), ex)) {
      *s_ = std::move(*r);
    } else {
      vigilar();
      const auto& destino = t_.destino;
      s_->open(destino.protocol(), ec);
      if (!ec) plataforma::sinHerencia(static_cast<std::uintptr_t>(s_->native_handle()));
      if (!ec) std::tie(ec) = co_await s_->async_connect(destino, as_tuple(use_awaitable));
      if (ec) {
        prestamo_.rechazado = true;
        co_return;
      }
      s_->set_option(tcp::no_delay(true), ec);
    }
    namespace f = fastcgi;
    if (envio.empty()) envio = g_.codificar(p_, cabeza);
    if (enviados == 0) fastcgi::mantener(envio, conservar_);
    if (enviados < envio.size()) {
      vigilar();
      auto [ecw, nw] = co_await asio::async_write(*s_, asio::buffer(envio) + enviados, as_tuple(use_awaitable));
      if (enviados == 0 && nw > 0) g_.contar(prestamo_.trabajador);
      if (ecw) {
        // Nothing of the request reached PHP: another worker may take it. Anything sent is PHP's.
        if (enviados == 0 && nw == 0 && !vencio()) {
          prestamo_.rechazado = true;
          co_return;
        }
        co_return co_await falla(vencio() ? "" : comun::textoDeSistema(ecw));
      }
    }
    if (p_.archivo) {
      // A body on disk goes over in pieces, never held whole.
      std::ifstream in(comun::rutaFS(p_.archivo->ruta), std::ios::binary);
      if (!in) co_return co_await falla("no se pudo leer el cuerpo guardado");
      std::vector<char> pieza(64 * 1024);
      for (;;) {
        in.read(pieza.data(), static_cast<std::streamsize>(pieza.size()));
        auto leidos = static_cast<std::size_t>(in.gcount());
        std::string registro = f::entrada(1, std::string_view(pieza.data(), leidos));
        if (leidos == 0) registro = f::entrada(1, "");
        vigilar();
        auto [e, m] = co_await asio::async_write(*s_, asio::buffer(registro), as_tuple(use_awaitable));
        if (e) co_return co_await falla(vencio() ? "" : comun::textoDeSistema(e));
        if (leidos == 0) break;
      }
    }
    co_await leerCabecera();
  }

 private:
  // Every wait on the worker has its deadline, watched by the server's sweep.
  void vigilar() {
    if (p_.plazoExterno) p_.plazoExterno->vigilar(s_, g_.ajustes_.respuesta);
  }
  bool vencio() const { return p_.plazoExterno && p_.plazoExterno->vencio(); }

  // PHP has ended its answer, and waits on this connection for the worker's next request: it is
  // left open for it, unless something came after the answer's end. Closed, php-cgi takes the
  // next connection. Either happens at once, never at the client's pace, and only then is the
  // worker given back.
  void soltarTrabajador() {
    if (p_.plazoExterno) p_.plazoExterno->soltar();
    boost::system::error_code ig;
    if (conservar_ && fin_ && !sobrante_ && lector_.pendientes() == 0) {
      if (auto nativa = plataforma::soltarSocket(*s_); nativa != plataforma::kSinSocket) prestamo_.abierta.conexion = Guardada(nativa);
    }
    s_->close(ig);
    prestamo_.devolver();
  }

  // The exchange failed with the request in the worker: it is out until its process restarts.
  // One that stopped answering (`motivo` empty: its deadline passed) is restarted, and its
  // request gets 504.
  asio::awaitable<void> falla(const std::string& motivo) {
    prestamo_.roto = true;
    bool vencido = motivo.empty();
    g_.diagnosticar(fmt::format("PHP {}:{}: {}", t_.ip, t_.puerto,
                                vencido ? fmt::format("no contestó en {}: se reinicia", comun::textoDuracion(g_.ajustes_.respuesta))
                                        : motivo));
    if (vencido && g_.ajustes_.reiniciar) g_.ajustes_.reiniciar(prestamo_.trabajador);
    if (r_.empezada()) {
      r_.cerrarAlTerminar();
      co_return;
    }
    if (vencido)
      co_await r_.enviar(texto(p_, http::status::gateway_timeout, "La aplicación no contestó a tiempo: intenta de nuevo.\n"));
    else
      co_await r_.enviar(texto(p_, http::status::internal_server_error, "failed to process request\n"));
  }

  // Takes the records of one read. Body bytes go to `cuerpo`; false when the stream is not
  // FastCGI or its CGI header is malformed (`error_` says why).
  bool registros(std::string_view leidos, std::string& cuerpo) {
    namespace f = fastcgi;
    lector_.agregar(leidos);
    for (;;) {
      auto reg = lector_.siguiente();
      if (!reg) {
        error_ = reg.error().mensaje();
        return false;
      }
      if (!*reg) return true;
      if (fin_) sobrante_ = true;
      auto& g = **reg;
      if (g.tipo == f::kStderr) {
        if (!g.contenido.empty()) errorDePHP(g.contenido);
      } else if (g.tipo == f::kStdout) {
        if (auto ok = cgi_.agregar(g.contenido, cuerpo); !ok) {
          error_ = ok.error().mensaje();
          return false;
        }
      } else if (g.tipo == f::kEndRequest) {
        fin_ = true;
      }
    }
  }

  void errorDePHP(const std::string& texto) {
    std::string linea = fmt::format("PHP {}:{}: {}", t_.ip, t_.puerto, comun::recortar(texto));
    if (g_.ajustes_.errorDePHP) g_.ajustes_.errorDePHP(linea);
    else g_.diagnosticar(linea);
  }

  // Up to the end of PHP's header; then the answer goes whole (it all came at once) or is
  // passed on through the buffer while PHP goes on.
  asio::awaitable<void> leerCabecera() {
    std::string cuerpo;
    // php-cgi ends an answer with a write of its own, a moment after the rest: one more read
    // is waited for before a short answer starts out, so that it still goes whole, with its
    // length, in one write to the client (else: its header and body, then the chunked end).
    bool unaMas = true;
    while (!cgi_.cabeceraCompleta() || (!fin_ && unaMas && cuerpo.size() < kBuf)) {
      if (cgi_.cabeceraCompleta()) unaMas = false;
      if (fin_) co_return co_await falla("PHP no mandó cabeceras");
      vigilar();
      if (conservar_) plataforma::acusarAlInstante(*s_);
      auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf_.get(), kBuf), as_tuple(use_awaitable));
      if (ec) co_return co_await falla(vencio() ? "" : "la conexión terminó antes de la respuesta");
      if (!registros(std::string_view(buf_.get(), n), cuerpo)) co_return co_await falla(error_);
    }
    http::response_header<> cab;
    cab.result(static_cast<unsigned>(cgi_.estado()));
    for (const auto& [k, v] : cgi_.cabeceras()) {
      if (boost::beast::iequals(k, "content-length")) {
        declarado_ = largoDeclarado(v);
        continue;
      }
      if (!deLaConexion(k)) cab.insert(k, v);
    }
    // A HEAD answer tells the length its GET would have.
    if (r_.soloCabecera() && declarado_) cab.set(http::field::content_length, std::to_string(*declarado_));
    if (fin_) {
      // PHP is done: the worker is free while the answer goes out.
      soltarTrabajador();
      if (r_.soloCabecera()) {
        if (co_await r_.empezar(std::move(cab))) co_await r_.terminar();
        co_return;
      }
      if (!declarado_ || *declarado_ == cuerpo.size()) {
        // The whole answer is here: it goes with its length, in one write.
        http::response<http::string_body> entera{std::move(cab)};
        entera.body() = std::move(cuerpo);
        co_await r_.enviar(std::move(entera));
        co_return;
      }
    }
    // Streamed (or a length that PHP did not keep): with PHP's declared length, else chunked.
    if (declarado_ && !r_.soloCabecera()) cab.set(http::field::content_length, std::to_string(*declarado_));
    Tampon tampon(s_->get_executor(), g_.ajustes_);
    if (!co_await tampon.guardar(std::move(cuerpo))) co_return co_await falla("no hay dónde guardar la respuesta");
    using namespace asio::experimental::awaitable_operators;
    co_await (leerResto(tampon) && escribir(tampon, std::move(cab)));
  }

  // Reads PHP to the end of its answer, never waiting on the client.
  asio::awaitable<void> leerResto(Tampon& tampon) {
    while (!fin_) {
      vigilar();
      if (conservar_) plataforma::acusarAlInstante(*s_);
      auto [ec, n] = co_await s_->async_read_some(asio::buffer(buf_.get(), kBuf), as_tuple(use_awaitable));
      std::string cuerpo;
      if (ec || !registros(std::string_view(buf_.get(), n), cuerpo)) {
        // Cut short: the client's connection ends short too.
        prestamo_.roto = true;
        g_.diagnosticar(fmt::format("PHP {}:{}: {}", t_.ip, t_.puerto,
                                    ec ? (vencio() ? fmt::format("no siguió la respuesta en {}: se reinicia",
                                                                 comun::textoDuracion(g_.ajustes_.respuesta))
                                                   : "la respuesta terminó antes de tiempo")
                                       : error_));
        if (ec && vencio() && g_.ajustes_.reiniciar) g_.ajustes_.reiniciar(prestamo_.trabajador);
        tampon.roto = true;
        tampon.despertarEscritor();
        co_return;
      }
      if (!co_await tampon.guardar(std::move(cuerpo))) {
        g_.diagnosticar(fmt::format("PHP {}:{}: no hay dónde guardar la respuesta", t_.ip, t_.puerto));
        tampon.roto = true;
        tampon.clienteSeFue = true;  // what PHP still sends is only read and dropped
        tampon.despertarEscritor();
      }
    }
    // PHP is done: the worker is free while the client reads the rest.
    soltarTrabajador();
    tampon.fin = true;
    tampon.despertarEscritor();
  }

  // Writes the answer to the client from the buffer: PHP's declared length is kept and the
  // body cut to it; an answer that ends short of it ends the connection too.
  asio::awaitable<void> escribir(Tampon& tampon, http::response_header<> cab) {
    bool bien = co_await r_.empezar(std::move(cab));
    std::uint64_t dePHP = 0, enviado = 0;  // what PHP sent, what went to the client
    while (bien) {
      auto pieza = tampon.tomar();
      if (pieza) {
        dePHP += pieza->size();
        if (declarado_) {
          if (enviado >= *declarado_) continue;
          if (pieza->size() > *declarado_ - enviado) pieza->resize(static_cast<std::size_t>(*declarado_ - enviado));
        }
        enviado += pieza->size();
        bool ultima = tampon.fin && tampon.vacio();
        bien = ultima ? co_await r_.terminar(*pieza) : co_await r_.cuerpo(*pieza);
        if (ultima) break;
        continue;
      }
      if (tampon.perdido || tampon.roto) {
        r_.cerrarAlTerminar();
        break;
      }
      if (tampon.fin) {
        bien = co_await r_.terminar();
        break;
      }
      co_await tampon.esperar();
    }
    // PHP's length and what it sent disagree: the connection ends with this answer.
    if (declarado_ && dePHP != *declarado_ && !r_.soloCabecera()) r_.cerrarAlTerminar();
    // Nothing more goes to the client (it is done, gone, or the answer broke): whatever PHP
    // still sends is read to its end, so that the worker goes back, and dropped.
    tampon.clienteSeFue = true;
    tampon.despertarLector();
  }

  static constexpr std::size_t kBuf = 64 * 1024;
  GrupoPHP& g_;
  Peticion& p_;
  Respuesta& r_;
  Prestamo& prestamo_;
  const Trabajador& t_;  // its address only: fixed
  std::shared_ptr<tcp::socket> s_;
  fastcgi::Lector lector_;
  fastcgi::RespuestaCGI cgi_;
  bool fin_ = false;
  bool sobrante_ = false;  // records after the answer's end
  bool conservar_ = false; // sent with the keep-connection flag
  std::string error_;
  std::optional<std::uint64_t> declarado_;
  // Left uninitialised: zeroing 64 KiB per request showed up in profiles.
  std::unique_ptr<char[]> buf_{new char[kBuf]};
};

asio::awaitable<void> GrupoPHP::ServeHTTP(Peticion& p, Respuesta& r) {
  auto ex = co_await asio::this_coro::executor;
  auto limite = reloj().ahora() + ajustes_.espera;
  std::optional<std::chrono::steady_clock::time_point> hastaRechazo;
  bool reintento = false;
  // A small request is encoded before it waits, for the worker's giver to send: small enough to
  // sit in the worker's socket buffer before php-cgi reads it. A larger one is encoded only once
  // it has a worker, so that a long line of uploads never holds two copies of each body.
  constexpr std::size_t kAdelantable = 64 * 1024;
  // Parameters that php-cgi could not take would make it drop the request: answered here,
  // before any worker is used.
  auto inicio = cabeza(p);
  if (!inicio) {
    co_await r.enviar(texto(p, http::status::uri_too_long, "La dirección o una cabecera de la petición es demasiado larga.\n"));
    co_return;
  }
  std::string envio;
  if (!p.archivo && p.msg.body().size() <= kAdelantable) envio = codificar(p, *inicio);
  std::string* adelantable = !envio.empty() && envio.size() <= kAdelantable ? &envio : nullptr;
  for (;;) {
    auto tomado = co_await tomar(p, limite, reintento, adelantable);
    if (!tomado.trabajador) {
      if (tomado.motivo == SinTrabajador::seFue) co_return;  // no worker taken, nothing written
      co_await r.enviar(texto(p, http::status::service_unavailable, "El servidor está muy ocupado: intenta de nuevo.\n"));
      co_return;
    }
    std::size_t trabajador = *tomado.trabajador;
    bool rechazado;
    {
      Prestamo prestamo{*this, trabajador, ex};
      Intercambio intercambio(*this, p, r, prestamo);
      co_await intercambio.correr(*inicio, envio, tomado);
      rechazado = prestamo.rechazado;
    }
    if (!rechazado) co_return;
    // The worker refused the connection (nothing was sent): a recycled php-cgi listens again
    // within milliseconds. The request takes the next free worker, first in line (it has waited
    // its turn already), for up to a second in all.
    auto ahora = reloj().ahora();
    if (!hastaRechazo) hastaRechazo = ahora + std::chrono::seconds(1);
    if (ahora >= *hastaRechazo) {
      diagnosticar(fmt::format("PHP {}:{}: conexión rechazada", trabajadores_[trabajador].ip, trabajadores_[trabajador].puerto));
      co_await r.enviar(texto(p, http::status::bad_gateway, "failed to connect to FastCGI application\n"));
      co_return;
    }
    reintento = true;
  }
}

}  // namespace web
