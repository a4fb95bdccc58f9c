#include "web/grupo_php.hpp"

#include <fstream>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "comun/rutas_fs.hpp"
#include "comun/texto.hpp"
#include "web/fastcgi.hpp"

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace web {

namespace {

std::string mayusculasCGI(std::string_view nombre) {
  std::string r;
  for (char c : nombre) r += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Only letters, digits and "-": "X_Forwarded_For" cannot pose as "X-Forwarded-For".
bool nombreSeguro(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

void diagnostico(const std::string& texto) { std::fprintf(stderr, "%s\n", texto.c_str()); }

}  // namespace

Parametros parametrosPHP(const Peticion& p, const std::string& frente, const std::string& datos) {
  auto archivo = comun::rutaFS(frente);
  std::string host(p.msg[http::field::host]);
  std::string nombre = host, puerto;
  // "nombre:puerto", "[::1]:puerto" or just the name.
  if (auto dos = host.rfind(':'); dos != std::string::npos && host.find(']', dos) == std::string::npos) {
    nombre = host.substr(0, dos);
    puerto = host.substr(dos + 1);
    if (nombre.size() >= 2 && nombre.front() == '[' && nombre.back() == ']') nombre = nombre.substr(1, nombre.size() - 2);
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    nombre = host.substr(1, host.size() - 2);
  }
  if (puerto.empty()) puerto = p.segura ? "443" : "80";

  Parametros r;
  r.emplace_back("POS_DATOS", datos);
  r.emplace_back("SCRIPT_FILENAME", frente);
  r.emplace_back("SCRIPT_NAME", "/" + comun::textoRuta(archivo.filename()));
  r.emplace_back("DOCUMENT_ROOT", comun::textoRuta(archivo.parent_path()));
  r.emplace_back("DOCUMENT_URI", p.ruta);
  r.emplace_back("REQUEST_URI", p.consulta.empty() ? p.rutaCruda : p.rutaCruda + "?" + p.consulta);
  r.emplace_back("QUERY_STRING", p.consulta);
  r.emplace_back("REQUEST_METHOD", std::string(p.msg.method_string()));
  r.emplace_back("REQUEST_SCHEME", p.esquema);
  r.emplace_back("SERVER_PROTOCOL", fmt::format("HTTP/{}.{}", p.msg.version() / 10, p.msg.version() % 10));
  r.emplace_back("SERVER_NAME", nombre);
  r.emplace_back("SERVER_PORT", puerto);
  r.emplace_back("SERVER_SOFTWARE", "moskela");
  r.emplace_back("GATEWAY_INTERFACE", "CGI/1.1");
  r.emplace_back("REMOTE_ADDR", p.ipRemota);
  r.emplace_back("REMOTE_PORT", std::to_string(p.puertoRemoto));
  r.emplace_back("CONTENT_TYPE", std::string(p.msg[http::field::content_type]));
  // The body was read whole before a worker was taken, so its length is always known; PHP
  // reads no body without it, so a chunked upload gets it too.
  r.emplace_back("CONTENT_LENGTH", std::to_string(p.largoCuerpo()));
  if (p.segura) r.emplace_back("HTTPS", "on");
  r.emplace_back("REDIRECT_STATUS", "200");
  if (!host.empty()) r.emplace_back("HTTP_HOST", host);
  std::vector<std::pair<std::string, std::string>> cabeceras;
  for (const auto& f : p.msg) {
    std::string_view n = f.name_string();
    if (f.name() == http::field::content_type || f.name() == http::field::content_length || f.name() == http::field::host)
      continue;
    // A "Proxy" header would become HTTP_PROXY and steer the application's own requests.
    if (!nombreSeguro(n) || boost::beast::iequals(n, "proxy")) continue;
    std::string clave = "HTTP_" + mayusculasCGI(n);
    auto it = std::find_if(cabeceras.begin(), cabeceras.end(), [&](const auto& c) { return c.first == clave; });
    if (it == cabeceras.end()) cabeceras.emplace_back(clave, std::string(f.value()));
    else it->second += "," + std::string(f.value());
  }
  r.insert(r.end(), cabeceras.begin(), cabeceras.end());
  return r;
}

GrupoPHP::GrupoPHP(asio::any_io_executor ex, std::string frente, std::string datos, std::vector<std::string> direcciones,
                   std::chrono::steady_clock::duration espera)
    : frente_(std::move(frente)), datos_(std::move(datos)), espera_(espera) {
  for (const auto& d : direcciones) {
    auto dos = d.rfind(':');
    direcciones_.emplace_back(d.substr(0, dos), static_cast<unsigned short>(std::stoi(d.substr(dos + 1))));
  }
  // The free worker taken is the one given back last (the list's first at the start): at a
  // quiet hour one warm worker answers everything, and the workers do not all reach their
  // 500 requests, end and start cold at the same moment, as they would taking turns.
  for (std::size_t i = 0; i < direcciones_.size(); ++i) libres_.push_front(i);
}

void GrupoPHP::apartar(std::size_t trabajador, asio::any_io_executor ex) {
  auto t = std::make_shared<asio::steady_timer>(ex, kApartado);
  t->async_wait([yo = shared_from_this(), t, trabajador](boost::system::error_code) { yo->devolver(trabajador, true); });
}

void GrupoPHP::devolver(std::size_t trabajador, bool alFinal) {
  std::shared_ptr<Espera> e;
  {
    std::lock_guard l(mu_);
    if (esperando_.empty()) {
      if (alFinal) libres_.push_front(trabajador);
      else libres_.push_back(trabajador);
      return;
    }
    e = esperando_.front();
    esperando_.pop_front();
    e->trabajador = trabajador;
    if (e->envio) entregar(*e, trabajador);
  }
  // On the waiter's own thread the wake-up is immediate; otherwise it goes there.
  asio::dispatch(e->despertador.get_executor(), [e] { e->despertador.cancel(); });
}

void GrupoPHP::entregar(Espera& e, std::size_t trabajador) {
  const auto& [ip, puerto] = direcciones_[trabajador];
  boost::system::error_code ec;
  tcp::endpoint destino(asio::ip::make_address(ip, ec), puerto);
  if (ec) return;
  tcp::socket s(e.despertador.get_executor());
  s.open(destino.protocol(), ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return;
  s.set_option(tcp::no_delay(true), ec);
  // Started, never waited for (Asio's own connect would wait): to this computer the connection
  // is made within the call, so the send right after goes through. Anything else (a refusal, a
  // connection still being made, a full buffer) is left to the waiter, which connects as usual.
  asio::detail::socket_ops::connect(s.native_handle(), destino.data(), destino.size(), ec);
  if (ec && ec != asio::error::in_progress && ec != asio::error::would_block) return;
  std::size_t n = s.send(asio::buffer(*e.envio), 0, ec);
  if (ec || n == 0) return;
  e.entregada.emplace(Entregada{std::move(s), n});
}

void GrupoPHP::Prestamo::devolver() {
  if (devuelto) return;
  devuelto = true;
  if (rechazado) g.apartar(trabajador, ex);
  else g.devolver(trabajador);
}

asio::awaitable<GrupoPHP::Tomado> GrupoPHP::tomar(Peticion& p, std::chrono::steady_clock::time_point limite, bool adelante,
                                                  const std::string* envio) {
  auto ex = co_await asio::this_coro::executor;
  auto e = std::make_shared<Espera>(ex, limite);
  e->envio = envio;
  {
    std::lock_guard l(mu_);
    if (!libres_.empty()) {
      Tomado t;
      t.trabajador = libres_.back();
      libres_.pop_back();
      co_return t;
    }
    if (adelante) esperando_.push_front(e);
    else esperando_.push_back(e);
  }
  std::function<void()> dejarDeVigilar;
  if (p.vigilarCierre) {
    // Out of the line at once, so that no worker is handed, nor request sent, to a client gone.
    auto alIrse = [yo = shared_from_this(), e] {
      {
        std::lock_guard l(yo->mu_);
        e->seFue = true;
        if (!e->trabajador) yo->esperando_.remove(e);
      }
      e->despertador.cancel();
    };
    dejarDeVigilar = p.vigilarCierre(alIrse);
  }
  co_await e->despertador.async_wait(as_tuple(use_awaitable));
  if (dejarDeVigilar) dejarDeVigilar();
  Tomado t;
  bool seFue;
  {
    std::lock_guard l(mu_);
    t.trabajador = e->trabajador;
    seFue = e->seFue;
    if (!t.trabajador) esperando_.remove(e);  // a waiter that was handed a worker is out of the line already
  }
  if (!t.trabajador) {
    t.motivo = seFue ? 1 : 0;
    co_return t;
  }
  t.entregada = std::move(e->entregada);
  // A request already sent is PHP's now: it is answered (into a closed connection) and the
  // worker comes back at its end, as for a client that leaves during the answer.
  if (!seFue || t.entregada) co_return t;
  // Left just as a worker was handed over: it goes on to the next in line.
  devolver(*t.trabajador);
  Tomado nada;
  nada.motivo = 1;
  co_return nada;
}

std::shared_ptr<GrupoPHP> nuevoGrupoPHP(asio::any_io_executor ex, const std::string& frente, const std::string& datos,
                                        const std::vector<std::string>& direcciones) {
  return std::make_shared<GrupoPHP>(std::move(ex), frente, datos, direcciones);
}

Manejador GrupoPHP::manejador() {
  auto yo = shared_from_this();
  return [yo](Peticion& p, Respuesta& r) { return yo->ServeHTTP(p, r); };
}

asio::awaitable<void> GrupoPHP::ServeHTTP(Peticion& p, Respuesta& r) {
  auto ex = co_await asio::this_coro::executor;
  auto limite = std::chrono::steady_clock::now() + espera_;
  std::optional<std::chrono::steady_clock::time_point> hastaRechazo;
  bool reintento = false;
  // A small request is encoded before it waits, for the worker's giver to send: small enough to
  // sit in the worker's socket buffer before php-cgi reads it. A larger one is encoded only once
  // it has a worker, so that a long line of uploads never holds two copies of each body.
  constexpr std::size_t kAdelantable = 64 * 1024;
  std::string envio;
  if (!p.archivo && p.msg.body().size() <= kAdelantable) envio = codificar(p);
  const std::string* adelantable = !envio.empty() && envio.size() <= kAdelantable ? &envio : nullptr;
  for (;;) {
    auto tomado = co_await tomar(p, limite, reintento, adelantable);
    if (!tomado.trabajador) {
      if (tomado.motivo == 1) co_return;  // the client left: no worker taken, nothing written
      co_await r.enviar(texto(p, http::status::service_unavailable, "El servidor está muy ocupado: intenta de nuevo.\n"));
      co_return;
    }
    std::size_t trabajador = *tomado.trabajador;
    bool rechazado;
    {
      Prestamo prestamo{*this, trabajador, ex};
      co_await atender(p, r, prestamo, envio, tomado);
      rechazado = prestamo.rechazado;
    }
    if (!rechazado) co_return;
    // The worker refused, or dropped the request unread: a recycled php-cgi listens again within
    // milliseconds. The request takes the next free worker, first in line (it has waited its
    // turn already), for up to a second in all.
    auto ahora = std::chrono::steady_clock::now();
    if (!hastaRechazo) hastaRechazo = ahora + std::chrono::seconds(1);
    if (ahora >= *hastaRechazo) {
      diagnostico(fmt::format("PHP {}:{}: conexión rechazada", direcciones_[trabajador].first, direcciones_[trabajador].second));
      co_await r.enviar(texto(p, http::status::bad_gateway, "failed to connect to FastCGI application\n"));
      co_return;
    }
    reintento = true;
  }
}

std::string GrupoPHP::codificar(const Peticion& p) const {
  namespace f = fastcgi;
  std::string envio = f::inicio(1) + f::parametros(1, parametrosPHP(p, frente_, datos_));
  if (!p.archivo) {  // a body on disk follows in pieces later
    envio += f::entrada(1, p.msg.body());
    envio += f::entrada(1, "");
  }
  return envio;
}

asio::awaitable<void> GrupoPHP::atender(Peticion& p, Respuesta& r, Prestamo& prestamo, std::string& envio, Tomado& tomado) {
  auto ex = co_await asio::this_coro::executor;
  const auto& [ip, puerto] = direcciones_[prestamo.trabajador];
  bool& rechazado = prestamo.rechazado;
  tcp::socket s(ex);
  std::size_t enviados = 0;
  boost::system::error_code ec;
  if (tomado.entregada) {  // connected by the worker's giver, with the request's start sent
    s = std::move(tomado.entregada->conexion);
    enviados = tomado.entregada->enviados;
    tomado.entregada.reset();
  } else {
    std::tie(ec) = co_await s.async_connect({asio::ip::make_address(ip), puerto}, as_tuple(use_awaitable));
    if (ec) {
      rechazado = true;
      co_return;
    }
    s.set_option(tcp::no_delay(true), ec);
  }
  auto falla = [&](const std::string& motivo) -> asio::awaitable<void> {
    diagnostico(fmt::format("PHP {}:{}: {}", ip, puerto, motivo));
    if (!r.empezada()) co_await r.enviar(texto(p, http::status::internal_server_error, "failed to process request\n"));
  };
  namespace f = fastcgi;
  if (envio.empty()) envio = codificar(p);
  if (enviados < envio.size()) {
    auto [ecw, nw] = co_await asio::async_write(s, asio::buffer(envio) + enviados, as_tuple(use_awaitable));
    // A worker that ended meanwhile (its quota reached) resets what it never read.
    if (ecw && enviados > 0 && ecw == asio::error::connection_reset) {
      rechazado = true;
      co_return;
    }
    if (ecw) co_return co_await falla(comun::textoDeSistema(ecw));
  }
  if (p.archivo) {
    // A body on disk goes over in pieces, never held whole.
    std::ifstream in(comun::rutaFS(p.archivo->ruta), std::ios::binary);
    if (!in) co_return co_await falla("no se pudo leer el cuerpo guardado");
    std::vector<char> pieza(64 * 1024);
    for (;;) {
      in.read(pieza.data(), static_cast<std::streamsize>(pieza.size()));
      auto leidos = static_cast<std::size_t>(in.gcount());
      std::string registro = f::entrada(1, std::string_view(pieza.data(), leidos));
      if (leidos == 0) registro = f::entrada(1, "");
      auto [e, m] = co_await asio::async_write(s, asio::buffer(registro), as_tuple(use_awaitable));
      if (e) co_return co_await falla(comun::textoDeSistema(e));
      if (leidos == 0) break;
    }
  }
  f::Lector lector;
  f::RespuestaCGI cgi;
  std::string trozo;
  // Left uninitialised: zeroing 64 KiB per request showed up in profiles.
  constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  bool empezado = false;
  bool respondio = false;  // any byte came back from PHP
  for (;;) {
    auto [ecr, n] = co_await s.async_read_some(asio::buffer(buf.get(), kBuf), as_tuple(use_awaitable));
    if (ecr) {
      if (!empezado && !respondio) {
        // A php-cgi that ends after its quota of requests resets the connections still waiting
        // in its queue: they were never read, so they go to another worker. A reset means the
        // request was not read whole; a plain end is taken as unread only for methods that may
        // run twice.
        auto m = p.msg.method();
        bool idempotente = m == http::verb::get || m == http::verb::head || m == http::verb::options;
        if (ecr == asio::error::connection_reset || (idempotente && ecr == asio::error::eof)) {
          rechazado = true;
          co_return;
        }
      }
      if (!empezado) co_return co_await falla("la conexión terminó antes de la respuesta");
      co_return;  // the answer was cut: the client's connection ends short
    }
    respondio = true;
    lector.agregar(std::string_view(buf.get(), n));
    // Everything whole in this read is taken before anything is written, so that an answer that
    // came at once goes out in one write.
    bool fin = false;
    while (!fin) {
      auto reg = lector.siguiente();
      if (!reg) {
        if (!empezado) co_return co_await falla(reg.error().mensaje());
        co_return;
      }
      if (!*reg) break;
      auto& g = **reg;
      if (g.tipo == f::kStderr) {
        if (!g.contenido.empty()) diagnostico(fmt::format("PHP {}:{}: {}", ip, puerto, comun::recortar(g.contenido)));
      } else if (g.tipo == f::kStdout) {
        if (auto ok = cgi.agregar(g.contenido, trozo); !ok) {
          if (!empezado) co_return co_await falla(ok.error().mensaje());
          co_return;
        }
      } else if (g.tipo == f::kEndRequest) {
        fin = true;
      }
    }
    if (fin && !empezado && !cgi.cabeceraCompleta()) co_return co_await falla("PHP no mandó cabeceras");
    // PHP is done: the worker is free while the answer goes out.
    if (fin) prestamo.devolver();
    if (cgi.cabeceraCompleta() && !empezado) {
      empezado = true;
      http::response_header<> cab;
      cab.result(static_cast<unsigned>(cgi.estado()));
      for (const auto& [k, v] : cgi.cabeceras()) cab.insert(k, v);
      if (fin && !r.soloCabecera()) {
        // The whole answer is here: it goes with its length.
        http::response<http::string_body> entera{std::move(cab)};
        entera.body() = std::move(trozo);
        co_await r.enviar(std::move(entera));
        co_return;
      }
      if (!co_await r.empezar(std::move(cab))) co_return;
    }
    if (fin) {
      co_await r.terminar(trozo);
      co_return;
    }
    if (!trozo.empty() && empezado) {
      if (!co_await r.cuerpo(trozo)) co_return;
      trozo.clear();
    }
  }
}

}  // namespace web
