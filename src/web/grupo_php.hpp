#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "comun/cancelacion.hpp"
#include "comun/grupo.hpp"
#include "comun/reloj.hpp"
#include "plataforma/escucha.hpp"
#include "web/http.hpp"

namespace web {

using Parametros = std::vector<std::pair<std::string, std::string>>;

/// What PHP receives with a request: POS_DATOS first, then the standard CGI parameters.
Parametros parametrosPHP(const Peticion& p, const std::string& frente, const std::string& datos);

/// Limits and places of the pool.
struct AjustesPHP {
  std::chrono::steady_clock::duration espera = std::chrono::seconds(90);  ///< for a free worker
  /// PHP's next bytes: the answer's first ones, and each later read (and each write of the
  /// request to it). A worker silent for longer gets its request answered 504 and is restarted.
  std::chrono::steady_clock::duration respuesta = std::chrono::seconds(120);
  /// Requests a php-cgi serves before it ends by itself (PHP_FCGI_MAX_REQUESTS); 0: no limit.
  unsigned cuota = 500;
  /// Of one answer held in memory while its client reads; beyond it, a temporary file.
  std::size_t enMemoria = 256 * 1024;
  /// Memory that answers waiting for their clients may hold in all; null: no bound but `enMemoria`.
  std::shared_ptr<Cupo> memoria = std::make_shared<Cupo>(32u << 20);
  std::string temporales;       ///< the folder of those files; empty: the system's
  std::shared_ptr<Cupo> disco;  ///< the space they may take in all (shared with request bodies); null: no bound
  /// The front's diagnostics (a worker that refused, one that did not answer), a line each.
  std::function<void(const std::string&)> diagnostico;
  /// What PHP writes to its error stream, a line each per worker; empty: `diagnostico`.
  std::function<void(const std::string&)> errorDePHP;
  /// Ends worker i's process, so that its supervisor starts it again; may be empty.
  std::function<void(std::size_t)> reiniciar;
  /// Called by whoever hands a freed worker to a waiting request, before it connects and sends
  /// it; may be empty (tests hold the hand-over there).
  std::function<void()> alEntregar;
  /// The clock of every wait and deadline of the pool; null: the system's.
  comun::RelojPtr reloj;
};

/// The pool of php-cgi FastCGI workers: each request takes one free worker (waiting at most
/// `espera`, or until its client goes away), is answered through a connection to it (the one
/// the worker's last request left open, when it is still open and the system can acknowledge at
/// once, see `plataforma::acuseInmediato`; else a new one), and gives it back as soon as PHP has
/// ended its answer: the answer waits for a slow client in memory or a temporary file, never in
/// the worker. A worker that refuses the connection (nothing was sent yet) hands the request to
/// the next free one, for up to a second, before the answer is 502; a request that reached a
/// worker is never sent to another.
class GrupoPHP : public std::enable_shared_from_this<GrupoPHP> {
 public:
  GrupoPHP(boost::asio::any_io_executor ex, std::string frente, std::string datos, std::vector<std::string> direcciones,
           AjustesPHP ajustes = {});

  boost::asio::awaitable<void> ServeHTTP(Peticion& p, Respuesta& r);

  /// The pool as an HTTP handler (keeps the pool alive).
  Manejador manejador();

  /// Worker i's process has (re)started: it counts its requests from zero, and one set aside
  /// after its quota, after it stopped answering or after it ended is free again. From any thread.
  void arrancado(std::size_t trabajador);
  /// Worker i's process has ended: it is out of the pool until `arrancado`. From any thread.
  void terminado(std::size_t trabajador);
  /// Whether worker i's process was sent its whole quota of requests (until its next start):
  /// its end was php-cgi's own recycling. From any thread.
  bool cumplioSuCuota(std::size_t trabajador) const;

  /// The stop, once no request uses the pool any more: the pool's own timers end, and this
  /// returns when they have (within a few seconds).
  boost::asio::awaitable<void> cerrar();

  class Intercambio;

  /// A connection to a worker left open after its answer (FastCGI's keep-connection flag), held
  /// by its native handle so that any connection thread may take it up; closed with its holder.
  class Guardada {
   public:
    using Nativa = plataforma::SocketNativo;
    Guardada() = default;
    explicit Guardada(Nativa n) : n_(n) {}
    Guardada(Guardada&& o) noexcept : n_(std::exchange(o.n_, plataforma::kSinSocket)) {}
    Guardada& operator=(Guardada&& o) noexcept;
    Guardada(const Guardada&) = delete;
    Guardada& operator=(const Guardada&) = delete;
    ~Guardada() { cerrar(); }
    explicit operator bool() const { return n_ != plataforma::kSinSocket; }
    Nativa soltar() { return std::exchange(n_, plataforma::kSinSocket); }
    void cerrar() { plataforma::cerrarSocket(soltar()); }

   private:
    Nativa n_ = plataforma::kSinSocket;
  };

 private:
  // A connection to the worker that the giver made, with the first `enviados` bytes of the request sent.
  struct Entregada {
    boost::asio::ip::tcp::socket conexion;
    std::size_t enviados;
  };
  // What is taken with a worker: its connection left open, its process then, and whether the
  // request asks php-cgi to keep the connection (see `sacarAbierta`).
  struct Abierta {
    Guardada conexion;
    std::uint64_t vida = 0;
    bool mantener = false;
  };
  // A worker lent to one request, given back on every way out; one that refused is set aside
  // for a moment, so that the requests behind do not all run into it while it restarts.
  struct Prestamo {
    Prestamo(GrupoPHP& g_, std::size_t t, boost::asio::any_io_executor ex_) : g(g_), trabajador(t), ex(std::move(ex_)) {}
    GrupoPHP& g;
    std::size_t trabajador;
    boost::asio::any_io_executor ex;
    bool rechazado = false;  // refused, nothing sent: the request may go to another worker
    bool roto = false;       // failed with the request in it: out until its process restarts
    bool devuelto = false;
    Abierta abierta;         // the connection it leaves open, and the worker's process it reached
    void devolver();
    ~Prestamo() { devolver(); }
  };
  // A request waiting for a worker: whoever gives one back sets `trabajador` under `mu_` and
  // wakes it by cancelling `despierta` (its sleep otherwise ends at the waiting limit). A waiter that gives up returns a worker it was handed meanwhile, so no
  // worker is ever lost.
  //
  // A small request goes with it already encoded (`envio`): the giver connects to the worker and
  // sends it at once, on its own thread, so that PHP starts on it without waiting for the
  // waiter's thread to be scheduled; the waiter then only reads the answer.
  struct Espera {
    Espera(boost::asio::any_io_executor ex_, std::chrono::steady_clock::time_point limite_) : ex(std::move(ex_)), limite(limite_) {}
    boost::asio::any_io_executor ex;  // the waiter's thread
    std::chrono::steady_clock::time_point limite;
    std::optional<std::size_t> trabajador;
    /// Wakes the waiter: cancelled once, by its giver or (not handed a worker) by its client's leaving.
    comun::Cancelacion despierta;
    bool seFue = false;  // the client went away
    int pasada = 0;      // times it was first in line and a waiter behind it was handed a worker
    std::string* envio = nullptr;  // its keep-connection flag set by whoever sends it
    bool entregando = false;  // its giver is connecting and sending, without the lock
    std::optional<Entregada> entregada;
    Abierta abierta;  // the worker's open connection, when the giver did not send on it
  };
  /// Why a request got no worker.
  enum class SinTrabajador { ninguna, hora, seFue };
  struct Tomado {
    std::optional<std::size_t> trabajador;
    SinTrabajador motivo = SinTrabajador::ninguna;  // without a worker: its limit passed, or its client left
    std::optional<Entregada> entregada;
    Abierta abierta;
  };

  /// Where a worker is. Only `pasar` moves it (under `mu_`).
  enum class Estado {
    libre,     ///< in `libres_`, for the next request
    prestado,  ///< lent to one request
    apartado,  ///< refused a connection: back, as the last to be taken, after `kApartado`
    retirado,  ///< out until its process starts again (or, with a fallback, after `kSinArranque`)
    caido,     ///< its process ended while it was lent or set aside: out until it starts again
  };
  /// What happens to a worker.
  enum class Suceso {
    tomado,    ///< a request takes it
    devuelto,  ///< its request gives it back
    rechazo,   ///< it refused the connection, nothing sent
    falla,     ///< the exchange failed with a request in it
    arranque,  ///< its process (re)started
    fin,       ///< its process ended
    respaldo,  ///< its retirement's fallback time came
  };
  // What the pool knows of one worker.
  struct Trabajador {
    std::string ip;
    unsigned short puerto = 0;
    boost::asio::ip::tcp::endpoint destino;  // ip and puerto, parsed once
    Estado estado = Estado::libre;
    unsigned enviadas = 0;     // requests sent to its current process
    std::uint64_t retiro = 0;  // tells one retirement (and its fallback) from the next
    // Its connection left open, while the worker is free; taken with the worker.
    Guardada guardada;
    std::chrono::steady_clock::time_point guardadaDesde;
    std::uint64_t vida = 0;    // one more at each start and end of its process
  };
  /// The one place where a worker changes state, under `mu_`: `marca` is the retirement a
  /// fallback belongs to. True when the worker is now to be handed out (`aLibres`).
  bool pasar(std::size_t trabajador, Suceso s, std::uint64_t marca = 0);
  /// Out until its process starts again; with `respaldo`, at most `kSinArranque`. Under `mu_`.
  void retirar(std::size_t trabajador, bool respaldo);
  /// A worker that can serve goes to the next waiter (connecting and sending its request first,
  /// without the lock, when it came encoded) or to the free list: its front, `alFinal`, for the
  /// last to be taken. `aqui`: the giver's own thread's executor, when it gives from one of the
  /// connections' threads.
  void aLibres(std::size_t trabajador, bool alFinal, std::unique_lock<std::mutex>& l,
               const boost::asio::any_io_executor* aqui = nullptr);
  /// Runs one of the pool's timed tasks inside its gate; none once the pool is stopping.
  void lanzar(boost::asio::awaitable<void> tarea);
  const comun::Reloj& reloj() const { return ajustes_.reloj ? *ajustes_.reloj : *comun::relojDelSistema(); }

  /// Connects to the worker on `ex` (through `abierta`'s connection when it is still open) and
  /// sends what of `envio` fits at once (for a waiter just handed it; without `mu_`), its
  /// keep-connection flag set first. Nothing when either does not go through at once.
  std::optional<Entregada> entregar(std::string& envio, std::size_t trabajador, const boost::asio::any_io_executor& ex,
                                    Abierta abierta) const;
  /// `g` as a socket on `ex`, when php-cgi still holds it open with nothing unread; else
  /// nothing, and it is closed.
  static std::optional<boost::asio::ip::tcp::socket> reusar(Guardada g, boost::asio::ip::tcp protocolo,
                                                            const boost::asio::any_io_executor& ex);
  /// Worker i's open connection, out of the pool with the worker now lent; under `mu_`.
  Abierta sacarAbierta(std::size_t trabajador);
  /// Closes the connections left open longer than `kOcioso` by workers still free, looking
  /// again while any is left. `yo`: the pool.
  static boost::asio::awaitable<void> cerrarOciosas(std::shared_ptr<GrupoPHP> yo, std::chrono::steady_clock::time_point cuando);
  /// BEGIN_REQUEST and the parameters; nothing when a parameter is too large for php-cgi.
  std::optional<std::string> cabeza(const Peticion& p) const;
  /// The request for PHP: `cabeza`, then the body when that is in memory.
  std::string codificar(const Peticion& p, const std::string& cabeza) const;
  /// Takes a free worker: nothing after `limite` or when the client leaves (`motivo` says which).
  /// `adelante`: first in the waiting line. `envio`: the request encoded, when small enough to
  /// be sent by whoever gives the worker.
  boost::asio::awaitable<Tomado> tomar(Peticion& p, std::chrono::steady_clock::time_point limite, bool adelante,
                                       std::string* envio);
  /// `alFinal`: the last free worker to be taken (one that has just refused). `aqui`: the
  /// giver's own thread's executor, when it gives from one of the connections' threads.
  /// `abierta`: the connection the request leaves open to it.
  void devolver(std::size_t trabajador, bool alFinal, const boost::asio::any_io_executor* aqui, Abierta abierta);
  /// The waiter that a worker given back on `aqui` goes to; under `mu_`, with someone waiting.
  std::shared_ptr<Espera> siguienteEnEspera(const boost::asio::any_io_executor* aqui);
  /// Gives back, after `kApartado` and as the last to be taken, a worker that refused a connection.
  void apartar(std::size_t trabajador);
  /// A request was written to the worker: one more of its quota.
  void contar(std::size_t trabajador);
  void diagnosticar(const std::string& texto) const;
  static constexpr std::chrono::milliseconds kApartado{10};
  // A php-cgi serves one connection at a time: one left open for long would keep out anyone
  // else who connects to it (a second front, a tool), so an idle one is closed after a while.
  static constexpr std::chrono::seconds kOcioso{2};
  static constexpr std::chrono::seconds kSinArranque{2};
  // A waiter on the giver's thread may go before the first in line when it is among the first
  // `kCercania`; the first in line is passed over at most `kPasadas` times.
  static constexpr int kCercania = 8;
  static constexpr int kPasadas = 2;

  boost::asio::any_io_executor ex_;
  std::string frente_;
  std::string datos_;
  AjustesPHP ajustes_;
  const bool mantener_;  // connections to the workers stay open between requests
  mutable std::mutex mu_;
  std::vector<Trabajador> trabajadores_;  // fixed in size; its fields under mu_
  std::deque<std::size_t> libres_;
  std::list<std::shared_ptr<Espera>> esperando_;
  bool vigilandoOcio_ = false;  // a look for idle open connections is due
  /// The pool's timed tasks are inside it; the stop closes it and waits for them.
  comun::Puerta puerta_;
  comun::Cancelacion parada_;
};

std::shared_ptr<GrupoPHP> nuevoGrupoPHP(boost::asio::any_io_executor ex, const std::string& frente,
                                        const std::string& datos, const std::vector<std::string>& direcciones,
                                        AjustesPHP ajustes = {});

}  // namespace web
