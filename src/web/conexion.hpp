#pragma once
// The state of one client connection, shared by the rooms of the web server: the listener keeps
// it in its registry and sweeps its deadlines, the session moves it through its phases, the
// response writes on it. Inside the web room only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "comun/reloj.hpp"
#include "web/http.hpp"

namespace web {

using RelojFijo = std::chrono::steady_clock;
constexpr std::int64_t kNunca = std::numeric_limits<std::int64_t>::max();

/// An address as the access log and PHP see it (IPv4-mapped ones as IPv4).
std::string textoIP(boost::asio::ip::address direccion);

/// Whether a read's error means that the client went away, or that the server cut the
/// connection itself (its deadline passed, or a stop), rather than a client that sent something
/// that is not HTTP. These get no answer; the rest get 400.
bool seFue(const boost::system::error_code& ec);

// A connection as the server sees it. Its deadline is a time kept here and checked by the
// server's sweep, not a timer per connection: a connection's phases then cost no timer
// operation (each one a system call and a completion to run).
struct ServidorHTTP::Conexion final : PlazoExterno {
  boost::asio::any_io_executor ex;  ///< where the connection runs
  /// What it runs on (a socket, or a stream in memory) and how the sweep closes it.
  std::weak_ptr<void> flujo;
  void (*cerrarFlujo)(void*) = nullptr;
  const comun::Reloj* reloj = nullptr;  ///< null: the steady clock
  std::atomic<bool> ocupada{false};
  /// What it waits for, for the choice of whom to close at the cap: its client's next request,
  /// the client's header or body (a connection starts waiting for its first bytes), or the
  /// server's own work. Written only on `ex`.
  enum class Fase : std::uint8_t { trabajo, ociosa, pedido };
  std::atomic<Fase> fase{Fase::pedido};
  std::atomic<std::int64_t> quieta{0};  ///< steady-clock ticks of its client's last bytes, in those phases
  void esperaAlCliente(Fase f) { esperaAlCliente(f, ahora()); }
  void esperaAlCliente(Fase f, RelojFijo::time_point t) {
    fase.store(f, std::memory_order_relaxed);
    quieta.store(t.time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::atomic<std::int64_t> limite{kNunca};  ///< steady-clock ticks; written only on `ex`
  boost::asio::ip::tcp::endpoint local;  ///< the address the client dialled (unspecified when the system could not tell)
  /// Both addresses as text, made by the connection's first request (inet_ntop goes through
  /// sprintf: once per connection, not per request). Only on `ex`.
  std::string ipLocal, ipRemota;
  std::list<std::weak_ptr<Conexion>>::iterator enLista;
  // The handler's own connection (to PHP) and its deadline, watched by the same sweep.
  std::weak_ptr<boost::asio::ip::tcp::socket> externo;
  std::atomic<std::int64_t> limiteExterno{kNunca};
  bool externoVencido = false;  // only on `ex`
  bool cortadaPorPlazo = false;  // closed by the sweep for its deadline; only on `ex`
  /// Waits for its next request on a plain socket with many connections open: the sweep parks
  /// it once it has waited long enough (asked once per wait).
  std::atomic<bool> aparcable{false};
  bool aparcarPedido = false;  // the sweep asked, and cancelled its read; only on `ex`
  /// Its last request came right after the answer before (a page's assets, a client under
  /// load): it waits for the next one with its task, not parked at once. Only on `ex`.
  bool seguida = false;
  /// Notes how long it waited for a request, from the start of that wait to `t`.
  void llegoTrasEspera() { llegoTrasEspera(ahora()); }
  void llegoTrasEspera(RelojFijo::time_point t) {
    seguida = t.time_since_epoch().count() - quieta.load(std::memory_order_relaxed) <
              std::chrono::duration_cast<RelojFijo::duration>(std::chrono::milliseconds(100)).count();
  }

  template <class Flujo>
  void sobre(const std::shared_ptr<Flujo>& f) {
    flujo = f;
    cerrarFlujo = [](void* p) {
      boost::system::error_code ig;
      static_cast<Flujo*>(p)->close(ig);
    };
  }
  RelojFijo::time_point ahora() const { return reloj ? reloj->ahora() : RelojFijo::now(); }
  void plazo(RelojFijo::duration d) { plazoHasta(ahora() + d); }
  void plazoHasta(RelojFijo::time_point t) { limite.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void sinPlazo() { limite.store(kNunca, std::memory_order_relaxed); }
  bool vencida(std::int64_t t) const { return limite.load(std::memory_order_relaxed) <= t; }
  bool externaVencida(std::int64_t t) const { return limiteExterno.load(std::memory_order_relaxed) <= t; }

  void vigilar(const std::shared_ptr<boost::asio::ip::tcp::socket>& s, RelojFijo::duration d) override {
    externo = s;
    externoVencido = false;
    limiteExterno.store((ahora() + d).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void soltar() override {
    limiteExterno.store(kNunca, std::memory_order_relaxed);
    externo.reset();
  }
  bool vencio() const override { return externoVencido; }

  /// Closes the stream on the connection's own executor, which ends whatever waits on it. With
  /// `soloVencida`, only what is still past its deadline by then (the client's connection, the
  /// handler's own): the connection may have moved on.
  static void cerrar(const std::shared_ptr<Conexion>& c, bool soloVencida);
  /// Closes it to make room at the cap, unless it has moved on to the server's own work by then.
  static void desalojar(const std::shared_ptr<Conexion>& c);
  /// Has it park (`aparcable`): its read is cancelled, unless its next request came meanwhile.
  static void aparcar(const std::shared_ptr<Conexion>& c);
};

}  // namespace web
