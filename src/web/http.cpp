// The listener room: accepting (one listener per loop where the system allows it), the caps on
// connections, the list of open ones, the sweep of their deadlines, memory given back after a
// load, and the stop.
#include "web/conexion.hpp"
#include "web/respuesta.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include <fmt/format.h>

#include "comun/error.hpp"
#include "plataforma/escucha.hpp"
#include "plataforma/llamadas.hpp"
#include "plataforma/sistema.hpp"
#include "web/accesos.hpp"

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace web {

namespace {
// How often deadlines are checked: a deadline is met within this much.
constexpr auto kPasoDelBarrido = std::chrono::milliseconds(250);
// How long the stop waits, after its limit, for the connections it then closed.
constexpr auto kTrasElCorte = std::chrono::seconds(5);
}  // namespace

void ServidorHTTP::diagnostico(const std::string& texto) const {
  if (ajustes_.diagnostico) ajustes_.diagnostico(texto);
  else std::fprintf(stderr, "%s\n", texto.c_str());
}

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
  // Ends every listener of this call: the stop, or the first real failure of one of them.
  comun::Cancelacion fin = parada_.derivar();
  std::vector<std::shared_ptr<tcp::acceptor>> propios;
  if (!bucles.empty()) propios = plataforma::escuchasPorBucle(a, bucles);
  if (propios.empty()) {
    // One accepting task hands each connection to a loop in turn, on a strand: the stop reaches
    // its accept on the same thread.
    std::shared_ptr<tcp::acceptor> prestado(std::shared_ptr<void>{}, &a);
    auto hebra = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(hebra, aceptar(prestado, false, fin), use_awaitable);
  }

  // Each loop accepts on a listener of its own, which only that loop's task holds: it must go
  // before its loop does.
  auto ex = co_await asio::this_coro::executor;
  using Fines = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto fines = std::make_shared<Fines>(ex, propios.size());
  const auto cuantos = propios.size();
  for (auto& p : propios) {
    auto bucle = p->get_executor();
    asio::co_spawn(bucle, aceptar(std::move(p), true, fin), [fines](std::exception_ptr e, boost::system::error_code ec) {
      if (e) ec = asio::error::fault;
      fines->try_send(ec);
    });
  }
  propios.clear();
  boost::system::error_code primero;
  for (std::size_t i = 0; i < cuantos; ++i) {
    auto [ec] = co_await fines->async_receive(as_tuple(use_awaitable));
    if (ec && !primero) {
      primero = ec;
      fin.cancelar();
    }
  }
  co_return primero;
}

asio::awaitable<boost::system::error_code> ServidorHTTP::aceptar(std::shared_ptr<tcp::acceptor> a, bool propio,
                                                                 comun::Cancelacion fin) {
  auto ex = co_await asio::this_coro::executor;
  comun::CancelacionAsio oye(fin, ex);
  std::uint64_t tomadas = 0;
  for (;;) {
    if (oye.cancelada()) co_return boost::system::error_code{};
    asio::any_io_executor destino;
    if (propio) destino = a->get_executor();  // the loop the listener belongs to
    else if (!ejecutores_.empty()) destino = ejecutores_[turno_++ % ejecutores_.size()];
    else destino = asio::make_strand(a->get_executor());
    tcp::endpoint remoto;  // from the accept itself: no separate call to ask for it
    auto [ec, s] = co_await a->async_accept(destino, remoto, asio::bind_cancellation_slot(oye.slot(), as_tuple(use_awaitable)));
    if (int e = plataforma::fallaDe(plataforma::Llamada::aceptar); e && !ec) {
      ec = boost::system::error_code(e, boost::system::generic_category());  // an errno value on every system
      s.close();
    }
    if (oye.cancelada() || ec == asio::error::operation_aborted) co_return boost::system::error_code{};
    if (ec) {
      // Only a listener that is gone ends the serving. Anything else (out of descriptors or
      // memory, a connection reset before it was taken) passes: keep accepting once it eases,
      // never ending the server for it.
      if (ec == asio::error::bad_descriptor || ec == asio::error::not_socket || !a->is_open()) co_return ec;
      // Said once per run of failures (of all the loops), as nginx logs its failed accepts.
      if (!fallaAlAceptar_.exchange(true, std::memory_order_relaxed))
        diagnostico(fmt::format("no se pudo aceptar una conexión: {}; se sigue en cuanto se pueda",
                                comun::textoDeSistema(static_cast<std::error_code>(ec))));
      asio::steady_timer t(ex, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::bind_cancellation_slot(oye.slot(), as_tuple(use_awaitable)));
      continue;
    }
    if (fallaAlAceptar_.load(std::memory_order_relaxed)) fallaAlAceptar_.store(false, std::memory_order_relaxed);
    if (!co_await esperarLugar(oye, ex)) co_return boost::system::error_code{};
    if (propio && ++tomadas % 16 == 0) plataforma::cederEscucha(*a);
    auto dondeCorre = s.get_executor();
    asio::co_spawn(dondeCorre, atenderContada(std::move(s), false, remoto, true), [this](std::exception_ptr e) { alFallarConexion(e); });
  }
}

asio::awaitable<bool> ServidorHTTP::esperarLugar(comun::CancelacionAsio& oye, asio::any_io_executor ex) {
  // At the cap, the connection just taken waits unserved, and this loop takes no other, until
  // one of ours ends: the next ones wait in the system's queue. Each loop holds at most one
  // such connection, and the count never passes the cap, whichever loop takes its place.
  std::optional<std::chrono::steady_clock::time_point> desalojo;
  for (auto n = abiertas_.load(std::memory_order_relaxed);;) {
    if (ajustes_.maxConexiones && n >= ajustes_.maxConexiones) {
      // Room is made from those that wait on their clients: a batch at a time, again while the
      // cap stays reached (the others' loops fill it too).
      const auto ahora = std::chrono::steady_clock::now();
      if (!desalojo || ahora - *desalojo >= std::chrono::milliseconds(250)) {
        desalojo = ahora;
        desalojar(std::max<std::size_t>(1, ajustes_.maxConexiones / 64));
      }
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::bind_cancellation_slot(oye.slot(), as_tuple(use_awaitable)));
      if (oye.cancelada()) co_return false;
      n = abiertas_.load(std::memory_order_relaxed);
    } else if (abiertas_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
      co_return true;
    }
  }
}

void ServidorHTTP::desalojar(std::size_t cuantas) {
  struct Candidata {
    int rango;  // idle ones first
    std::int64_t quieta;
    std::shared_ptr<Conexion> c;
  };
  std::vector<Candidata> v;
  bool avisar = false;
  {
    std::lock_guard l(mu_);
    v.reserve(conexiones_.size());
    for (auto& w : conexiones_)
      if (auto c = w.lock()) {
        const auto f = c->fase.load(std::memory_order_relaxed);
        if (f == Conexion::Fase::trabajo) continue;
        v.push_back({f == Conexion::Fase::ociosa ? 0 : 1, c->quieta.load(std::memory_order_relaxed), std::move(c)});
      }
    const auto ahora = std::chrono::steady_clock::now();
    if (!v.empty() && (avisoDeDesalojo_ == std::chrono::steady_clock::time_point{} || ahora - avisoDeDesalojo_ >= std::chrono::minutes(1))) {
      avisoDeDesalojo_ = ahora;
      avisar = true;
    }
  }
  const auto n = std::min(cuantas, v.size());
  std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), v.end(),
                    [](const Candidata& a, const Candidata& b) { return std::tie(a.rango, a.quieta) < std::tie(b.rango, b.quieta); });
  for (std::size_t i = 0; i < n; ++i) Conexion::desalojar(v[i].c);
  if (avisar)
    diagnostico(fmt::format("se llegó al tope de {} conexiones abiertas: se cierran primero las que más esperan a su cliente",
                            ajustes_.maxConexiones));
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

ServidorHTTP::Alta ServidorHTTP::registrar(const std::shared_ptr<Conexion>& c, const asio::ip::address& cliente,
                                           std::shared_ptr<ContextoTLS>* tls) {
  bool avisar = false;
  {
    std::lock_guard l(mu_);
    auto pase = puerta_.entrar();
    if (!pase) return Alta(Rechazo::cerrando);
    auto& delCliente = porCliente_[cliente];
    if (tls) *tls = tls_;  // a refusal too is said in what the port speaks
    if (!ajustes_.maxPorCliente || delCliente.abiertas < ajustes_.maxPorCliente) {
      ++delCliente.abiertas;
      ++nuevas_;
      c->reloj = ajustes_.reloj.get();
      c->esperaAlCliente(Conexion::Fase::pedido);  // its first bytes
      c->enLista = conexiones_.insert(conexiones_.end(), c);
      if (!barrido_) {
        // The sweep runs while there are connections, inside the gate like them.
        barrido_.emplace();
        asio::co_spawn(c->ex, barrer(*barrido_, std::move(*puerta_.entrar())), [this](std::exception_ptr e) {
          if (e) try {
              std::rethrow_exception(e);
            } catch (const std::exception& x) {
              diagnostico(fmt::format("la revisión de plazos terminó con un error inesperado: {}", x.what()));
            }
        });
      }
      return Alta(this, c.get(), cliente, std::move(*pase));
    }
    avisar = !std::exchange(delCliente.avisado, true);
  }
  const std::string ip = textoIP(cliente);
  if (avisar)
    diagnostico(fmt::format("{} llegó a su límite de {} conexiones abiertas: las siguientes se rechazan mientras tanto", ip,
                            ajustes_.maxPorCliente));
  if (ajustes_.acceso) {
    Acceso a;
    a.ip = ip;
    a.cuando = std::chrono::system_clock::now();
    a.estado = 503;
    a.bytes = textoDeError(http::status::service_unavailable).size();
    ajustes_.acceso(lineaDeAcceso(a));
  }
  return Alta(Rechazo::alTope);
}

ServidorHTTP::Alta::~Alta() {
  if (s_) s_->darDeBaja(c_, cliente_);
}

void ServidorHTTP::darDeBaja(Conexion* c, const asio::ip::address& cliente) {
  std::lock_guard l(mu_);
  conexiones_.erase(c->enLista);
  auto it = porCliente_.find(cliente);
  if (it != porCliente_.end() && --it->second.abiertas == 0) porCliente_.erase(it);
  // The stop waits for the sweep too: after the last connection it has nothing left to watch.
  if (cerrando_ && conexiones_.empty() && barrido_) std::exchange(barrido_, std::nullopt)->cancelar();
}

asio::awaitable<void> ServidorHTTP::barrer(comun::Cancelacion fin, comun::Puerta::Pase) {
  const auto& r = reloj();
  for (;;) {
    // Named, not in the loop's condition: GCC 12 got a co_await there wrong.
    const bool sigue = co_await r.dormir(fin, kPasoDelBarrido);
    if (!sigue) co_return;
    bool devolver = false, ultimo;
    {
      std::lock_guard l(mu_);
      ultimo = barrerUnaVez(r.ahora(), devolver);
      // Ends with the last connection; the next one starts it again, so an idle server never wakes.
      if (ultimo && barrido_) barrido_.reset();
    }
    if (devolver) devolverMemoria();
    if (ultimo) co_return;
  }
}

bool ServidorHTTP::barrerUnaVez(RelojFijo::time_point ahora, bool& devolver) {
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
  const auto parada = (ahora - ajustes_.aparcarTras).time_since_epoch().count();
  std::size_t aparcadas = 0;
  for (auto& w : conexiones_) {
    auto c = w.lock();
    if (!c) continue;
    if (c->vencida(ticks) || c->externaVencida(ticks)) Conexion::cerrar(c, true);
    else if (c->aparcable.load(std::memory_order_relaxed) && c->fase.load(std::memory_order_relaxed) == Conexion::Fase::ociosa &&
             c->quieta.load(std::memory_order_relaxed) <= parada && c->aparcable.exchange(false, std::memory_order_relaxed)) {
      Conexion::aparcar(c);
      ++aparcadas;
    }
  }
  // What many parked connections held goes back at the next sweep, once they have let go of it.
  if (std::exchange(aparcadasAntes_, aparcadas) >= 64 && espaciada) {
    devolver = true;
    ultimaDevolucion_ = ahora;
  }
  // Idle, the sweep goes on until what the last connections used has been given back.
  return conexiones_.empty() && (cerrando_ || nuevas_ < 64);
}

void ServidorHTTP::revisarPlazos() {
  bool devolver = false;
  {
    std::lock_guard l(mu_);
    barrerUnaVez(reloj().ahora(), devolver);
  }
  if (devolver) devolverMemoria();
}

void ServidorHTTP::devolverMemoria() {
  if (ajustes_.devolverMemoria) ajustes_.devolverMemoria();
  else plataforma::devolverMemoriaLibre();
  devoluciones_.fetch_add(1, std::memory_order_relaxed);
}

void ServidorHTTP::repartirEn(std::vector<asio::any_io_executor> ejecutores) {
  std::lock_guard l(mu_);
  ejecutores_ = std::move(ejecutores);
}

void ServidorHTTP::usarTLS(std::shared_ptr<ContextoTLS> tls) {
  std::lock_guard l(mu_);
  tls_ = std::move(tls);
}

asio::awaitable<void> ServidorHTTP::cerrar(std::chrono::steady_clock::duration limite) {
  auto cerrarLasQue = [this](bool soloOciosas) {
    std::lock_guard l(mu_);
    for (auto& w : conexiones_)
      if (auto c = w.lock(); c && !(soloOciosas && c->ocupada)) Conexion::cerrar(c, false);
  };
  {
    std::lock_guard l(mu_);
    cerrando_ = true;
    puerta_.cerrar();
    if (conexiones_.empty() && barrido_) std::exchange(barrido_, std::nullopt)->cancelar();
  }
  parada_.cancelar();
  // Idle connections at once; those with a request in progress end after their answer.
  cerrarLasQue(true);
  if (co_await puerta_.esperar(limite, reloj())) co_return;
  cerrarLasQue(false);
  co_await puerta_.esperar(kTrasElCorte, reloj());
}

}  // namespace web
