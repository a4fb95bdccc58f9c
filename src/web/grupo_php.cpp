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
    n_ = std::exchange(o.n_, plataforma::kSinSocket);
  }
  return *this;
}

void GrupoPHP::Prestamo::devolver() {
  if (devuelto) return;
  devuelto = true;
  if (roto) {
    abierta.conexion.cerrar();
    std::lock_guard l(g.mu_);
    g.pasar(trabajador, Suceso::falla);
  } else if (rechazado) {
    abierta.conexion.cerrar();
    g.apartar(trabajador);
  } else {
    g.devolver(trabajador, false, &ex, std::move(abierta));
  }
}

void GrupoPHP::lanzar(asio::awaitable<void> tarea) {
  auto pase = puerta_.entrar();
  if (!pase) return;
  // The task holds the pool; this end may come after the pool has gone with it.
  asio::co_spawn(ex_, std::move(tarea), [w = weak_from_this(), pase = std::make_shared<comun::Puerta::Pase>(std::move(*pase))](std::exception_ptr e) {
    if (e) try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        if (auto yo = w.lock()) yo->diagnosticar(fmt::format("una tarea del grupo de PHP terminó con un error inesperado: {}", x.what()));
      }
  });
}

asio::awaitable<void> GrupoPHP::cerrar() {
  puerta_.cerrar();
  parada_.cancelar();
  co_await puerta_.esperar(std::chrono::seconds(5), reloj());
}

bool GrupoPHP::pasar(std::size_t i, Suceso s, std::uint64_t marca) {
  auto& t = trabajadores_[i];
  switch (s) {
    case Suceso::tomado:
      t.estado = Estado::prestado;
      return false;
    case Suceso::rechazo:
      t.estado = Estado::apartado;
      return false;
    case Suceso::falla:
      retirar(i, true);
      return false;
    case Suceso::devuelto:
      if (t.estado == Estado::caido) {  // its process ended meanwhile: back with its next start
        retirar(i, false);
        return false;
      }
      if (t.estado == Estado::retirado) return false;
      // php-cgi ends by itself after its quota: a request sent to it now would reach a process
      // on its way out. It waits for its next start instead.
      if (ajustes_.cuota && t.enviadas >= ajustes_.cuota) {
        retirar(i, true);
        return false;
      }
      t.estado = Estado::libre;
      return true;
    case Suceso::arranque:
      // A connection to the process before is of no use; one made to it while lent is not kept.
      ++t.vida;
      t.guardada.cerrar();
      t.enviadas = 0;
      if (t.estado == Estado::caido) t.estado = Estado::prestado;  // still its request's, which gives it back
      if (t.estado != Estado::retirado) return false;
      t.estado = Estado::libre;
      return true;
    case Suceso::fin:
      ++t.vida;
      t.guardada.cerrar();
      switch (t.estado) {
        case Estado::retirado:
          ++t.retiro;  // its process did end: only its start brings it back, no fallback
          return false;
        case Estado::libre:
          if (auto it = std::find(libres_.begin(), libres_.end(), i); it != libres_.end()) libres_.erase(it);
          retirar(i, false);
          return false;
        case Estado::prestado:
        case Estado::apartado:
          t.estado = Estado::caido;  // out when its request (or its moment aside) gives it back
          return false;
        case Estado::caido:
          return false;
      }
      return false;
    case Suceso::respaldo:
      if (t.estado != Estado::retirado || t.retiro != marca) return false;
      t.enviadas = 0;
      t.estado = Estado::libre;
      return true;
  }
  return false;
}

void GrupoPHP::retirar(std::size_t trabajador, bool respaldo) {
  auto& t = trabajadores_[trabajador];
  t.estado = Estado::retirado;
  t.guardada.cerrar();
  const auto marca = ++t.retiro;
  if (!respaldo) return;
  // A restart is what brings it back. Should none come (a count that went astray, a process
  // that did not end after all), it serves again after a while rather than never.
  lanzar([](std::shared_ptr<GrupoPHP> yo, std::size_t i, std::uint64_t marca) -> asio::awaitable<void> {
    const bool llego = co_await yo->reloj().dormir(yo->parada_, kSinArranque);
    if (!llego) co_return;
    std::unique_lock l(yo->mu_);
    if (yo->pasar(i, Suceso::respaldo, marca)) yo->aLibres(i, false, l);
  }(shared_from_this(), trabajador, marca));
}

void GrupoPHP::apartar(std::size_t trabajador) {
  {
    std::lock_guard l(mu_);
    pasar(trabajador, Suceso::rechazo);
  }
  lanzar([](std::shared_ptr<GrupoPHP> yo, std::size_t i) -> asio::awaitable<void> {
    const bool llego = co_await yo->reloj().dormir(yo->parada_, kApartado);
    if (llego) yo->devolver(i, true, nullptr, {});
  }(shared_from_this(), trabajador));
}

void GrupoPHP::arrancado(std::size_t trabajador) {
  std::unique_lock l(mu_);
  if (trabajador >= trabajadores_.size()) return;
  if (pasar(trabajador, Suceso::arranque)) aLibres(trabajador, false, l);
}

void GrupoPHP::terminado(std::size_t trabajador) {
  std::lock_guard l(mu_);
  if (trabajador >= trabajadores_.size()) return;
  pasar(trabajador, Suceso::fin);
}

bool GrupoPHP::cumplioSuCuota(std::size_t trabajador) const {
  std::lock_guard l(mu_);
  return trabajador < trabajadores_.size() && ajustes_.cuota && trabajadores_[trabajador].enviadas >= ajustes_.cuota;
}

void GrupoPHP::contar(std::size_t trabajador) {
  std::lock_guard l(mu_);
  ++trabajadores_[trabajador].enviadas;
}

void GrupoPHP::devolver(std::size_t trabajador, bool alFinal, const asio::any_io_executor* aqui, Abierta abierta) {
  auto ahora = abierta.conexion ? reloj().ahora() : std::chrono::steady_clock::time_point{};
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
    if (pasar(trabajador, Suceso::devuelto)) aLibres(trabajador, alFinal, l, aqui);
    else t.guardada.cerrar();
  }
  if (vigilar) lanzar(cerrarOciosas(shared_from_this(), ahora + kOcioso));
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

asio::awaitable<void> GrupoPHP::cerrarOciosas(std::shared_ptr<GrupoPHP> yo, std::chrono::steady_clock::time_point cuando) {
  for (;;) {
    const bool llego = co_await yo->reloj().dormir(yo->parada_, cuando - yo->reloj().ahora());
    std::vector<Guardada> ociosas;  // closed outside the lock
    {
      std::lock_guard l(yo->mu_);
      if (!llego) {
        yo->vigilandoOcio_ = false;
        co_return;
      }
      auto ahora = yo->reloj().ahora();
      auto proxima = std::chrono::steady_clock::time_point::max();
      for (auto& t : yo->trabajadores_) {
        if (!t.guardada) continue;
        if (ahora - t.guardadaDesde >= kOcioso) ociosas.push_back(std::move(t.guardada));
        else proxima = std::min(proxima, t.guardadaDesde + kOcioso);
      }
      if (proxima == std::chrono::steady_clock::time_point::max()) {
        yo->vigilandoOcio_ = false;
        co_return;
      }
      cuando = proxima;
    }
  }
}

std::shared_ptr<GrupoPHP::Espera> GrupoPHP::siguienteEnEspera(const asio::any_io_executor* aqui) {
  // A waiter on the giver's own thread goes first when it is near the front: handing a worker
  // to another thread costs a signal to that thread's event loop and, mostly, a switch to it.
  // The first in line is passed over only a few times, so that nobody waits long behind others.
  auto elegida = esperando_.begin();
  if (aqui && (*elegida)->pasada < kPasadas) {
    int i = 0;
    for (auto it = esperando_.begin(); it != esperando_.end() && i < kCercania; ++it, ++i) {
      if ((*it)->ex == *aqui) {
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

void GrupoPHP::aLibres(std::size_t trabajador, bool alFinal, std::unique_lock<std::mutex>& l, const asio::any_io_executor* aqui) {
  auto& t = trabajadores_[trabajador];
  if (esperando_.empty()) {
    if (alFinal) libres_.push_front(trabajador);
    else libres_.push_back(trabajador);
    return;
  }
  auto e = siguienteEnEspera(aqui);
  pasar(trabajador, Suceso::tomado);
  e->trabajador = trabajador;
  e->abierta = sacarAbierta(trabajador);
  if (e->envio) {
    // Connecting and sending take a few system calls: done without the pool's lock, which every
    // request on every thread takes. The waiter, handed its worker already, waits for them
    // (`entregando`) even when its own limit wakes it meanwhile.
    e->entregando = true;
    Abierta abierta{std::move(e->abierta.conexion), e->abierta.vida, e->abierta.mantener};
    l.unlock();
    if (ajustes_.alEntregar) ajustes_.alEntregar();
    auto hecha = entregar(*e->envio, trabajador, e->ex, std::move(abierta));
    l.lock();
    if (hecha) {
      ++t.enviadas;
      e->entregada = std::move(hecha);
    }
    e->entregando = false;
  }
  l.unlock();
  e->despierta.cancelar();
}

std::optional<tcp::socket> GrupoPHP::reusar(Guardada g, tcp protocolo, const asio::any_io_executor& ex) {
  if (!g) return std::nullopt;
  tcp::socket s(ex);
  boost::system::error_code ec;
  auto nativa = g.soltar();
  plataforma::tomarSocket(s, protocolo, nativa, ec);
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
    plataforma::conectarSinEsperar(s, destino, ec);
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
      pasar(*t.trabajador, Suceso::tomado);
      t.abierta = sacarAbierta(*t.trabajador);
      co_return t;
    }
    if (adelante) esperando_.push_front(e);
    else esperando_.push_back(e);
  }
  std::function<void()> dejarDeVigilar;
  if (p.vigilarCierre) {
    // Out of the line at once, so that no worker is handed, nor request sent, to a client gone.
    // One handed a worker already is woken by its giver.
    auto alIrse = [yo = shared_from_this(), e] {
      std::lock_guard l(yo->mu_);
      e->seFue = true;
      if (e->trabajador) return;
      yo->esperando_.remove(e);
      e->despierta.cancelar();
    };
    dejarDeVigilar = p.vigilarCierre(alIrse);
  }
  const auto& r = reloj();
  co_await r.dormir(e->despierta, limite - r.ahora());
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
    // Its giver is still connecting and sending (woken by the limit meanwhile): the giver's
    // wake-up ends the wait; the wait is checked again every second all the same.
    co_await r.dormir(e->despierta, std::chrono::seconds(1));
  }
  if (!t.trabajador) {
    t.motivo = seFue ? SinTrabajador::seFue : SinTrabajador::hora;
    co_return t;
  }
  t.entregada = std::move(e->entregada);
  // A request already sent is PHP's now: it is answered (into a closed connection) and the
  // worker comes back at its end, as for a client that leaves during the answer.
  if (!seFue || t.entregada) co_return t;
  // Left just as a worker was handed over: it goes on to the next in line.
  devolver(*t.trabajador, false, nullptr, std::move(t.abierta));
  Tomado nada;
  nada.motivo = SinTrabajador::seFue;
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

}  // namespace web
