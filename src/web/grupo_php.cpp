#include "web/grupo_php.hpp"

#include <fstream>

#include <algorithm>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/beast/core/file.hpp>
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

std::string mayusculasCGI(std::string_view nombre) {
  std::string r;
  for (char c : nombre) r += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Only letters, digits and "-": "X_Forwarded_For" cannot pose as "X-Forwarded-For".
bool nombreSeguro(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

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
                   AjustesPHP ajustes)
    : ex_(std::move(ex)), frente_(std::move(frente)), datos_(std::move(datos)), ajustes_(std::move(ajustes)),
      mantener_(plataforma::acuseInmediato()) {
  for (const auto& d : direcciones) {
    auto dos = d.rfind(':');
    Trabajador t;
    t.ip = d.substr(0, dos);
    t.puerto = static_cast<unsigned short>(std::stoi(d.substr(dos + 1)));
    t.destino = tcp::endpoint(asio::ip::make_address(t.ip), t.puerto);
    trabajadores_.push_back(std::move(t));
  }
  // The free worker taken is the one given back last (the list's first at the start): at a
  // quiet hour one warm worker answers everything, and the workers do not all reach their
  // 500 requests, end and start cold at the same moment, as they would taking turns.
  for (std::size_t i = 0; i < trabajadores_.size(); ++i) libres_.push_front(i);
}

void GrupoPHP::diagnosticar(const std::string& texto) const {
  if (ajustes_.diagnostico) ajustes_.diagnostico(texto);
  else std::fprintf(stderr, "%s\n", texto.c_str());
}

GrupoPHP::Guardada& GrupoPHP::Guardada::operator=(Guardada&& o) noexcept {
  if (this != &o) {
    cerrar();
    n_ = std::exchange(o.n_, kNinguna);
  }
  return *this;
}

void GrupoPHP::Guardada::cerrar() {
  if (n_ == kNinguna) return;
  boost::system::error_code ig;
  asio::detail::socket_ops::state_type estado = 0;
  asio::detail::socket_ops::close(std::exchange(n_, kNinguna), estado, true, ig);
}

struct GrupoPHP::Prestamo {
  Prestamo(GrupoPHP& g, std::size_t trabajador, asio::any_io_executor ex) : g(g), trabajador(trabajador), ex(std::move(ex)) {}
  GrupoPHP& g;
  std::size_t trabajador;
  asio::any_io_executor ex;
  bool rechazado = false;  // refused, nothing sent: the request may go to another worker
  bool roto = false;       // failed with the request in it: out until its process restarts
  bool devuelto = false;
  Abierta abierta;         // the connection it leaves open, and the worker's process it reached
  void devolver() {
    if (devuelto) return;
    devuelto = true;
    if (roto) {
      abierta.conexion.cerrar();
      std::lock_guard l(g.mu_);
      g.retirar(trabajador);
    } else if (rechazado) {
      abierta.conexion.cerrar();
      g.apartar(trabajador, ex);
    } else {
      g.devolver(trabajador, false, &ex, std::move(abierta));
    }
  }
  ~Prestamo() { devolver(); }
};

void GrupoPHP::apartar(std::size_t trabajador, asio::any_io_executor ex) {
  auto t = std::make_shared<asio::steady_timer>(ex, kApartado);
  t->async_wait([yo = shared_from_this(), t, trabajador](boost::system::error_code) { yo->devolver(trabajador, true, nullptr, {}); });
}

void GrupoPHP::retirar(std::size_t trabajador) {
  auto& t = trabajadores_[trabajador];
  t.apartado = true;
  auto marca = ++t.apartes;
  // A restart is what brings it back. Should none come (a count that went astray, a process
  // that did not end after all), it serves again after a while rather than never.
  auto reloj = std::make_shared<asio::steady_timer>(ex_, kSinArranque);
  reloj->async_wait([yo = shared_from_this(), reloj, trabajador, marca](boost::system::error_code) {
    std::unique_lock l(yo->mu_);
    auto& t = yo->trabajadores_[trabajador];
    if (!t.apartado || t.apartes != marca) return;
    t.apartado = false;
    t.enviadas = 0;
    yo->devolverConLlave(trabajador, false, l);
  });
}

void GrupoPHP::arrancado(std::size_t trabajador) {
  std::unique_lock l(mu_);
  if (trabajador >= trabajadores_.size()) return;
  auto& t = trabajadores_[trabajador];
  // A connection to the process before is of no use; one made to it while lent is not kept.
  ++t.vida;
  t.guardada.cerrar();
  t.enviadas = 0;
  t.caido = false;
  if (!t.apartado) return;
  t.apartado = false;
  devolverConLlave(trabajador, false, l);
}

void GrupoPHP::terminado(std::size_t trabajador) {
  std::lock_guard l(mu_);
  if (trabajador >= trabajadores_.size()) return;
  auto& t = trabajadores_[trabajador];
  ++t.vida;
  t.guardada.cerrar();
  if (t.apartado) {
    ++t.apartes;  // its process did end: only its start brings it back, no fallback
    return;
  }
  // Free: out of the pool at once. Lent: out when its request gives it back.
  auto libre = std::find(libres_.begin(), libres_.end(), trabajador);
  if (libre == libres_.end()) {
    t.caido = true;
    return;
  }
  libres_.erase(libre);
  t.apartado = true;
  ++t.apartes;  // no fallback: only its start brings it back
}

void GrupoPHP::contar(std::size_t trabajador) {
  std::lock_guard l(mu_);
  ++trabajadores_[trabajador].enviadas;
}

void GrupoPHP::devolver(std::size_t trabajador, bool alFinal, const asio::any_io_executor* aqui, Abierta abierta) {
  auto ahora = abierta.conexion ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  bool vigilar = false;
  {
    std::unique_lock l(mu_);
    auto& t = trabajadores_[trabajador];
    // Kept only when it reached the worker's present process.
    if (abierta.conexion && abierta.vida == t.vida) {
      t.guardada = std::move(abierta.conexion);
      t.guardadaDesde = ahora;
      vigilar = !std::exchange(vigilandoOcio_, true);
    }
    devolverConLlave(trabajador, alFinal, l, aqui);
  }
  if (vigilar) cerrarOciosas(weak_from_this(), ahora + kOcioso);
}

// A process's last request goes without the keep-connection flag: php-cgi then closes in order.
// Asked to keep it, it closes at once after its last answer, with the end of the request's input
// still unread (PHP reads a body only up to its length), and the system resets the connection:
// the answer's end, still on its way, is lost with it.
GrupoPHP::Abierta GrupoPHP::sacarAbierta(std::size_t trabajador) {
  auto& t = trabajadores_[trabajador];
  bool ultima = ajustes_.cuota && t.enviadas + 1 >= ajustes_.cuota;
  return Abierta{std::move(t.guardada), t.vida, mantener_ && !ultima};
}

void GrupoPHP::cerrarOciosas(std::weak_ptr<GrupoPHP> w, std::chrono::steady_clock::time_point cuando) {
  auto yo = w.lock();
  if (!yo) return;
  auto reloj = std::make_shared<asio::steady_timer>(yo->ex_, cuando);
  reloj->async_wait([w, reloj](boost::system::error_code) {
    auto yo = w.lock();
    if (!yo) return;
    std::vector<Guardada> ociosas;  // closed outside the lock
    auto ahora = std::chrono::steady_clock::now();
    auto proxima = std::chrono::steady_clock::time_point::max();
    {
      std::lock_guard l(yo->mu_);
      for (auto& t : yo->trabajadores_) {
        if (!t.guardada) continue;
        if (ahora - t.guardadaDesde >= kOcioso) ociosas.push_back(std::move(t.guardada));
        else proxima = std::min(proxima, t.guardadaDesde + kOcioso);
      }
      if (proxima == std::chrono::steady_clock::time_point::max()) {
        yo->vigilandoOcio_ = false;
        return;
      }
    }
    cerrarOciosas(w, proxima);
  });
}

std::shared_ptr<GrupoPHP::Espera> GrupoPHP::siguienteEnEspera(const asio::any_io_executor* aqui) {
  // A waiter on the giver's own thread goes first when it is near the front: handing a worker
  // to another thread costs a signal to that thread's event loop and, mostly, a switch to it.
  // The first in line is passed over only a few times, so that nobody waits long behind others.
  auto elegida = esperando_.begin();
  if (aqui && (*elegida)->pasada < kPasadas) {
    int i = 0;
    for (auto it = esperando_.begin(); it != esperando_.end() && i < kCercania; ++it, ++i) {
      if ((*it)->despertador.get_executor() == *aqui) {
        elegida = it;
        break;
      }
    }
    if (elegida != esperando_.begin()) ++esperando_.front()->pasada;
  }
  auto e = *elegida;
  esperando_.erase(elegida);
  return e;
}

void GrupoPHP::devolverConLlave(std::size_t trabajador, bool alFinal, std::unique_lock<std::mutex>& l,
                                const asio::any_io_executor* aqui) {
  auto& t = trabajadores_[trabajador];
  if (t.apartado) {
    t.guardada.cerrar();
    return;
  }
  if (t.caido) {  // its process ended meanwhile: back with its next start
    t.guardada.cerrar();
    t.apartado = true;
    ++t.apartes;
    return;
  }
  // php-cgi ends by itself after its quota: a request sent to it now would reach a process on
  // its way out. It waits for its next start instead.
  if (ajustes_.cuota && t.enviadas >= ajustes_.cuota) {
    t.guardada.cerrar();
    retirar(trabajador);
    return;
  }
  if (esperando_.empty()) {
    if (alFinal) libres_.push_front(trabajador);
    else libres_.push_back(trabajador);
    return;
  }
  auto e = siguienteEnEspera(aqui);
  e->trabajador = trabajador;
  e->abierta = sacarAbierta(trabajador);
  if (e->envio) {
    // Connecting and sending take a few system calls: done without the pool's lock, which every
    // request on every thread takes. The waiter, handed its worker already, waits for them
    // (`entregando`) even when its own limit or its client's leaving wakes it meanwhile.
    e->entregando = true;
    Abierta abierta{std::move(e->abierta.conexion), e->abierta.vida, e->abierta.mantener};
    l.unlock();
    if (ajustes_.alEntregar) ajustes_.alEntregar();
    auto hecha = entregar(*e->envio, trabajador, e->despertador.get_executor(), std::move(abierta));
    l.lock();
    if (hecha) {
      ++t.enviadas;
      e->entregada = std::move(hecha);
    }
    e->entregando = false;
  }
  l.unlock();
  // On the waiter's own thread the wake-up is immediate; otherwise it goes there.
  asio::dispatch(e->despertador.get_executor(), [e] { e->despertador.cancel(); });
}

std::optional<tcp::socket> GrupoPHP::reusar(Guardada g, tcp protocolo, const asio::any_io_executor& ex) {
  if (!g) return std::nullopt;
  tcp::socket s(ex);
  boost::system::error_code ec;
  auto nativa = g.soltar();
  s.assign(protocolo, nativa, ec);
  if (ec) {
    Guardada cerrar(nativa);
    return std::nullopt;
  }
  // Open with nothing to read: php-cgi waits in it for the next request. Its end (the process
  // ended, or closed it after its quota), an error or stray bytes: not to be used.
  char c;
  s.non_blocking(true, ec);
  if (!ec) s.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  if (ec != asio::error::would_block) return std::nullopt;
  return s;
}

std::optional<GrupoPHP::Entregada> GrupoPHP::entregar(std::string& envio, std::size_t trabajador,
                                                     const asio::any_io_executor& ex, Abierta abierta) const {
  const auto& t = trabajadores_[trabajador];  // its address never changes
  const auto& destino = t.destino;
  boost::system::error_code ec;
  fastcgi::mantener(envio, abierta.mantener);
  tcp::socket s(ex);
  if (auto r = reusar(std::move(abierta.conexion), destino.protocol(), ex)) {
    s = std::move(*r);
  } else {
    s.open(destino.protocol(), ec);
    if (!ec) plataforma::sinHerencia(static_cast<std::uintptr_t>(s.native_handle()));
    if (!ec) s.non_blocking(true, ec);
    if (ec) return std::nullopt;
    // Started, never waited for (Asio's own connect would wait): to this computer the connection
    // is made within the call, so the send right after goes through. Anything else (a refusal, a
    // connection still being made, a full buffer) is left to the waiter, which connects as usual.
    asio::detail::socket_ops::connect(s.native_handle(), destino.data(), destino.size(), ec);
    if (ec && ec != asio::error::in_progress && ec != asio::error::would_block) return std::nullopt;
    // The connection stays open for later requests, whose bodies may go in pieces.
    s.set_option(tcp::no_delay(true), ec);
  }
  std::size_t n = s.send(asio::buffer(envio), 0, ec);
  if (ec || n == 0) return std::nullopt;
  return Entregada{std::move(s), n};
}

asio::awaitable<GrupoPHP::Tomado> GrupoPHP::tomar(Peticion& p, std::chrono::steady_clock::time_point limite, bool adelante,
                                                  std::string* envio) {
  auto ex = co_await asio::this_coro::executor;
  auto e = std::make_shared<Espera>(ex, limite);
  e->envio = envio;
  {
    std::lock_guard l(mu_);
    if (!libres_.empty()) {
      Tomado t;
      t.trabajador = libres_.back();
      libres_.pop_back();
      t.abierta = sacarAbierta(*t.trabajador);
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
  for (;;) {
    {
      std::lock_guard l(mu_);
      t.trabajador = e->trabajador;
      seFue = e->seFue;
      if (!t.trabajador) esperando_.remove(e);  // a waiter that was handed a worker is out of the line already
      if (!e->entregando) {
        t.abierta = std::move(e->abierta);
        break;
      }
    }
    // Its giver is still connecting and sending (woken by the limit or the client meanwhile):
    // the giver's wake-up, which comes to this thread after this, ends the wait; the wait is
    // checked again every second all the same.
    e->despertador.expires_after(std::chrono::seconds(1));
    co_await e->despertador.async_wait(as_tuple(use_awaitable));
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
  devolver(*t.trabajador, false, nullptr, std::move(t.abierta));
  Tomado nada;
  nada.motivo = 1;
  co_return nada;
}

std::shared_ptr<GrupoPHP> nuevoGrupoPHP(asio::any_io_executor ex, const std::string& frente, const std::string& datos,
                                        const std::vector<std::string>& direcciones, AjustesPHP ajustes) {
  return std::make_shared<GrupoPHP>(std::move(ex), frente, datos, direcciones, std::move(ajustes));
}

Manejador GrupoPHP::manejador() {
  auto yo = shared_from_this();
  return [yo](Peticion& p, Respuesta& r) { return yo->ServeHTTP(p, r); };
}

std::optional<std::string> GrupoPHP::cabeza(const Peticion& p) const {
  namespace f = fastcgi;
  auto params = f::parametros(1, parametrosPHP(p, frente_, datos_));
  if (!params) return std::nullopt;
  return f::inicio(1) + *params;
}

std::string GrupoPHP::codificar(const Peticion& p, const std::string& cabeza) const {
  namespace f = fastcgi;
  std::string envio = cabeza;
  if (!p.archivo) {  // a body on disk follows in pieces later
    if (!p.msg.body().empty()) envio += f::entrada(1, p.msg.body());
    envio += f::entrada(1, "");  // the body's end
  }
  return envio;
}

// PHP's answer between the worker and a slow client: in memory up to a bound, then in a
// temporary file, in order. Used on the connection's executor only, by the task that reads PHP
// (which never waits for the client) and the one that writes to the client.
class Tampon {
 public:
  Tampon(asio::any_io_executor ex, const AjustesPHP& a) : a_(a), aviso_(ex), hueco_(ex) {}
  ~Tampon() {
    if (a_.memoria) a_.memoria->devolver(enMemoria_);
  }

  /// Keeps `datos` for the client; waits only when no memory and no disk space is left.
  asio::awaitable<bool> guardar(std::string datos) {
    while (!datos.empty() && !clienteSeFue) {
      bool cabeEnMemoria = !archivo_ && enMemoria_ + datos.size() <= a_.enMemoria &&
                           (!a_.memoria || a_.memoria->tomar(datos.size()));
      if (cabeEnMemoria) {
        enMemoria_ += datos.size();
        piezas_.push_back(std::move(datos));
        despertarEscritor();
        co_return true;
      }
      if (co_await alArchivo(datos)) {
        despertarEscritor();
        co_return true;
      }
      if (!archivo_ && piezas_.empty()) co_return false;  // no file could be made
      // Neither memory nor disk has room: the client must make some first.
      hueco_.expires_at(asio::steady_timer::time_point::max());
      co_await hueco_.async_wait(as_tuple(use_awaitable));
    }
    co_return true;
  }

  /// The next bytes for the client, in order; nothing when none is kept now.
  std::optional<std::string> tomar() {
    if (!piezas_.empty()) {
      std::string p = std::move(piezas_.front());
      piezas_.pop_front();
      enMemoria_ -= p.size();
      if (a_.memoria) a_.memoria->devolver(p.size());
      hueco_.cancel();
      return p;
    }
    if (archivo_ && leido_ < escrito_) {
      std::string p(static_cast<std::size_t>(std::min<std::uint64_t>(escrito_ - leido_, 64 * 1024)), '\0');
      boost::system::error_code ec;
      archivo_->seek(leido_, ec);
      std::size_t n = ec ? 0 : archivo_->read(p.data(), p.size(), ec);
      if (ec || n == 0) {
        perdido = true;
        return std::nullopt;
      }
      p.resize(n);
      leido_ += n;
      if (leido_ == escrito_) {
        // All of it went out: the file starts over, and its space comes back.
        leido_ = escrito_ = 0;
        archivo_->seek(0, ec);
        hueco_.cancel();
      }
      return p;
    }
    return std::nullopt;
  }

  bool vacio() const { return piezas_.empty() && (!archivo_ || leido_ == escrito_); }

  /// The writer waits for more (or for the end).
  asio::awaitable<void> esperar() {
    aviso_.expires_at(asio::steady_timer::time_point::max());
    co_await aviso_.async_wait(as_tuple(use_awaitable));
  }
  void despertarEscritor() { aviso_.cancel(); }
  void despertarLector() { hueco_.cancel(); }

  bool fin = false;          ///< PHP ended its answer
  bool roto = false;         ///< PHP's side failed before the end
  bool clienteSeFue = false; ///< the client's connection broke: what comes is dropped
  bool perdido = false;      ///< the file could not be read back

 private:
  // Appends to the file, made on first need; false when it cannot take them.
  asio::awaitable<bool> alArchivo(const std::string& datos) {
    if (!archivo_) {
      cuerpo_ = std::make_shared<CuerpoEnArchivo>(a_.temporales);
      cuerpo_->cupo = a_.disco;
      archivo_.emplace();
      boost::system::error_code ec;
      archivo_->open(cuerpo_->ruta.c_str(), boost::beast::file_mode::write, ec);
      if (ec) {
        archivo_.reset();
        cuerpo_.reset();
        co_return false;
      }
    }
    // The disk space follows the file's length: taken as it grows beyond what was taken.
    std::uint64_t nuevo = escrito_ + datos.size();
    if (nuevo > cuerpo_->tomado) {
      if (cuerpo_->cupo && !cuerpo_->cupo->tomar(nuevo - cuerpo_->tomado)) co_return false;
      cuerpo_->tomado = nuevo;
    }
    boost::system::error_code ec;
    archivo_->seek(escrito_, ec);
    std::size_t n = ec ? 0 : archivo_->write(datos.data(), datos.size(), ec);
    if (ec || n != datos.size()) co_return false;
    escrito_ += n;
    co_return true;
  }

  const AjustesPHP& a_;
  asio::steady_timer aviso_;  // wakes the writer
  asio::steady_timer hueco_;  // wakes the reader waiting for room
  std::deque<std::string> piezas_;
  std::size_t enMemoria_ = 0;
  std::shared_ptr<CuerpoEnArchivo> cuerpo_;     // the file's name and its disk space
  std::optional<boost::beast::file> archivo_;   // closed before the file goes
  std::uint64_t escrito_ = 0, leido_ = 0;
};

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
      auto nativa = s_->release(ig);
      if (!ig) prestamo_.abierta.conexion = Guardada(nativa);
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
  auto limite = std::chrono::steady_clock::now() + ajustes_.espera;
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
      if (tomado.motivo == 1) co_return;  // the client left: no worker taken, nothing written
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
    auto ahora = std::chrono::steady_clock::now();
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
