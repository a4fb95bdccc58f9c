#pragma once

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "comun/cancelacion.hpp"
#include "comun/grupo.hpp"
#include "comun/reloj.hpp"
#include "plataforma/archivos.hpp"

namespace web {

namespace http = boost::beast::http;

/// A time as HTTP writes it ("Sun, 06 Nov 1994 08:49:37 GMT"), in English whatever the locale.
std::string textoFechaHTTP(std::time_t t);
/// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") read back; nothing when it is not one.
std::optional<std::time_t> leerFechaHTTP(std::string_view s);

/// A bound on what many requests take in all (disk space of temporary files, memory held for
/// answers), in bytes. Shared by the connections of every thread.
class Cupo {
 public:
  explicit Cupo(std::uint64_t maximo) : maximo_(maximo) {}
  /// Takes `n` bytes of the space; false, taking nothing, when they do not fit.
  bool tomar(std::uint64_t n);
  void devolver(std::uint64_t n);
  std::uint64_t usado() const { return usado_.load(); }

 private:
  std::uint64_t maximo_;
  std::atomic<std::uint64_t> usado_{0};
};

/// A request body kept in a temporary file, which goes with the last reference.
struct CuerpoEnArchivo {
  explicit CuerpoEnArchivo(const std::string& carpeta);
  ~CuerpoEnArchivo();
  CuerpoEnArchivo(const CuerpoEnArchivo&) = delete;
  CuerpoEnArchivo& operator=(const CuerpoEnArchivo&) = delete;
  std::string ruta;
  std::uint64_t largo = 0;
  /// Space taken from a quota for this file, given back with it.
  std::shared_ptr<Cupo> cupo;
  std::uint64_t tomado = 0;
};

/// A connection of a handler's own (to PHP) whose reads have a deadline: the server's sweep,
/// which watches the client's connection, closes it once the deadline has passed. Used on the
/// connection's own executor only.
class PlazoExterno {
 public:
  virtual ~PlazoExterno() = default;
  /// From now on `s` is closed if `d` passes before the next call.
  virtual void vigilar(const std::shared_ptr<boost::asio::ip::tcp::socket>& s, std::chrono::steady_clock::duration d) = 0;
  virtual void soltar() = 0;
  /// Whether the sweep closed it because its deadline passed.
  virtual bool vencio() const = 0;
};

/// A request whose header and whole body have been read.
struct Peticion {
  http::request<http::string_body> msg;
  bool segura = false;  ///< came over TLS
  bool conLargo = true;  ///< the client sent the body's length (false for a chunked body)
  std::string ipRemota;
  unsigned short puertoRemoto = 0;
  /// The address of this computer that the client dialled (IPv4-mapped ones as IPv4); empty
  /// when the system could not tell.
  std::string ipLocal;
  std::string ruta;      ///< the path, percent-decoded
  std::string rutaCruda; ///< the path as sent
  std::string consulta;  ///< the query as sent, without "?"
  std::string esquema;   ///< the scheme of an absolute-form target, else empty
  /// The body when it was too large for memory, or sent chunked; `msg.body()` is then empty.
  std::shared_ptr<CuerpoEnArchivo> archivo;
  std::uint64_t largoCuerpo() const { return archivo ? archivo->largo : msg.body().size(); }
  /// Starts watching for the client to go away: `alIrse` then runs once, on the connection's
  /// thread (a client that sends more stays). Returns what stops the watch, to be called on that
  /// thread before the answer is written.
  std::function<std::function<void()>(std::function<void()> alIrse)> vigilarCierre;
  /// Deadlines for a connection the handler opens itself; null outside a server.
  PlazoExterno* plazoExterno = nullptr;
};

/// Where a handler writes its answer: whole, or a header and then the body in pieces (with its
/// length when known, chunked otherwise). Errors of the connection come back as false; the
/// handler then just returns.
class Respuesta {
 public:
  virtual ~Respuesta() = default;
  virtual boost::asio::awaitable<bool> enviar(http::response<http::string_body> r) = 0;
  /// A whole answer whose body the caller keeps alive until this returns: sent with its header,
  /// never copied.
  virtual boost::asio::awaitable<bool> enviarPrestado(http::response_header<> cabecera, std::string_view cuerpo) = 0;
  /// A whole 200 answer from text the caller keeps alive until this returns: `campos` its header
  /// lines, each "Name: value\r\n" (no Content-Length, Date or Connection: those are added
  /// here), and its body. No header object is made (a kept file's answer, the most common one).
  virtual boost::asio::awaitable<bool> enviarHecha(std::string_view campos, std::string_view cuerpo) = 0;
  /// Starts a streamed answer. Without Content-Length in `cabecera` the body goes chunked.
  virtual boost::asio::awaitable<bool> empezar(http::response_header<> cabecera) = 0;
  virtual boost::asio::awaitable<bool> cuerpo(std::string_view datos) = 0;
  /// Part of a file as body (after `empezar`): through memory, in pieces; a plain connection
  /// may have the kernel copy it. False when the connection broke or the file ended early.
  virtual boost::asio::awaitable<bool> archivo(const plataforma::ArchivoLeido& a, std::uint64_t desde, std::uint64_t largo);
  /// A whole answer whose body is part of a file: `empezar`, `archivo` and `terminar` (only the
  /// header for HEAD), which a plain connection may send as one stream, the header with the
  /// file's first bytes. Takes `cabecera`'s fields (a reference: GCC 12 destroys a header
  /// passed by value into a coroutine twice).
  virtual boost::asio::awaitable<bool> enviarArchivo(http::response_header<>& cabecera, const plataforma::ArchivoLeido& a,
                                                     std::uint64_t desde, std::uint64_t largo);
  /// Ends the body, with `ultimo` as its last piece.
  virtual boost::asio::awaitable<bool> terminar(std::string_view ultimo = {}) = 0;
  /// Whether anything has been written yet.
  virtual bool empezada() const = 0;
  /// Whether the request was HEAD: send headers only.
  virtual bool soloCabecera() const = 0;
  /// The connection ends after this answer (its length was not what it said, say).
  virtual void cerrarAlTerminar() = 0;
};

using Manejador = std::function<boost::asio::awaitable<void>(Peticion&, Respuesta&)>;

/// A whole plain-text answer, "text/plain; charset=utf-8".
http::response<http::string_body> texto(const Peticion& p, http::status estado, std::string cuerpo);

/// Limits of the HTTP server. Every phase of a connection has one: nothing waits on a client
/// without a deadline.
struct AjustesHTTP {
  std::chrono::steady_clock::duration cabecera = std::chrono::seconds(15);  ///< whole header, from its first byte
  std::chrono::steady_clock::duration ocioso = std::chrono::seconds(120);   ///< between requests
  std::chrono::steady_clock::duration cuerpo = std::chrono::seconds(60);    ///< a body's next bytes
  /// A body's least pace once its first `graciaCuerpo` has passed, in bytes a second since it
  /// began (as Apache's mod_reqtimeout "MinRate", each byte buying 1/ritmo s more): each
  /// byte's restart of `cuerpo` never keeps a trickle open for good. 0: no such limit.
  std::uint64_t ritmoCuerpo = 500;
  std::chrono::steady_clock::duration graciaCuerpo = std::chrono::seconds(60);
  std::chrono::steady_clock::duration escritura = std::chrono::seconds(60); ///< a write of the answer, with no progress
  std::size_t maxCabecera = 64 * 1024;
  std::uint64_t maxCuerpo = 256ull * 1024 * 1024;
  std::uint64_t enMemoria = 1024 * 1024;  ///< larger bodies, and chunked ones, go to a file
  std::string temporales;                 ///< the folder for those files; empty: the system's
  /// The space those files may take in all; a body that does not fit gets 503. Null: no bound.
  std::shared_ptr<Cupo> cupo;
  /// Where the server's own diagnostics go, a line each (from any thread); empty: standard error.
  std::function<void(const std::string&)> diagnostico;
  /// Where each request's access-log line goes (web/accesos.hpp), answered or refused, from the
  /// connection's thread; empty: no access log.
  std::function<void(std::string_view linea)> acceso;
  /// Open client connections at most: beyond it new ones wait in the system's queue until one
  /// ends, so the descriptors that the rest of the program needs are never taken; at the cap the
  /// connections that wait longest on their clients are closed first (idle kept-alive ones,
  /// then those whose header or body comes slowest), so that a new client is served. 0: no cap.
  std::size_t maxConexiones = 0;
  /// Open connections from one address at most: one more gets 503 and is closed, so that one
  /// client never takes the whole cap from the others. 0: no cap.
  std::size_t maxPorCliente = 0;
  /// Decides on a request from its header alone, before a byte of its body is read: an answer
  /// given here goes out at once (the body announced is then never read, and the connection
  /// ends with the answer). `ruta` is percent-decoded.
  std::function<std::optional<http::response<http::string_body>>(http::verb metodo, std::string_view ruta, bool conCuerpo)>
      admitir;
  /// The clock of the deadlines and of the sweep that checks them; null: the system's.
  comun::RelojPtr reloj;
  /// How memory goes back to the system after a load (HilosDeConexiones::renovar); empty: the
  /// allocator's free memory goes back.
  std::function<void()> devolverMemoria;
  /// Open connections above which a plain connection that the server accepted itself waits
  /// parked for a request (its first at once, a next one once it has waited `aparcarTras`): with
  /// no task and no buffer, only a small read pending (a few hundred bytes in place of a few
  /// kilobytes); the request's first bytes start a task again.
  std::size_t aparcarDesde = 1024;
  std::chrono::steady_clock::duration aparcarTras = std::chrono::seconds(1);
};

struct ContextoTLS;
class FlujoEnMemoria;
template <class Flujo>
class Sesion;

/// HTTP/1.1 with keep-alive over connections it is handed or accepts itself. Malformed requests
/// get 400 and the connection is closed. Runs on the executor of the connections it is given.
class ServidorHTTP {
 public:
  ServidorHTTP(Manejador m, AjustesHTTP a = {});
  ~ServidorHTTP();

  /// Accepts and serves until `cerrar`; returns the accept error that ended it, or nothing after `cerrar`.
  /// Where the system lets each connection loop (`repartirEn`) accept on a listener of its own, the
  /// listening socket passes to them and `a` is left closed; otherwise `a` accepts for all of them.
  boost::asio::awaitable<boost::system::error_code> servir(boost::asio::ip::tcp::acceptor& a);

  /// Serves one connection to its end. With TLS settings (`usarTLS`) its first byte decides:
  /// 0x16 opens a TLS handshake, anything else is plain HTTP; a client silent for 20 s is closed.
  boost::asio::awaitable<void> atender(boost::asio::ip::tcp::socket s, bool segura = false);
  boost::asio::awaitable<void> atender(boost::asio::ip::tcp::socket s, bool segura, boost::asio::ip::tcp::endpoint remoto);

  /// Serves one plain connection held in memory to its end, as `atender` serves a socket (the
  /// same code, without the kernel's file copy or the watch for a client that leaves): how the
  /// connection code is tested with failures at any read or write and a clock moved by hand.
  boost::asio::awaitable<void> atender(std::shared_ptr<FlujoEnMemoria> f, boost::asio::ip::tcp::endpoint remoto);

  /// Checks every connection's deadline now, as the sweep does every 250 ms (and gives memory
  /// back when the sweep would).
  void revisarPlazos();

  /// How many times memory was given back to the system after a load.
  std::size_t devoluciones() const { return devoluciones_.load(std::memory_order_relaxed); }
  /// How many times a connection has been parked (`AjustesHTTP::aparcarDesde`).
  std::size_t aparcadas() const { return aparcadas_.load(std::memory_order_relaxed); }

  /// Serves TLS beside plain HTTP on the same connections from now on. Call before serving.
  void usarTLS(std::shared_ptr<ContextoTLS> tls);

  /// Spreads accepted connections over these executors in turn, each connection staying on its
  /// own; each should be an io_context run by one thread, so that a connection never changes
  /// threads and needs no strand. Without them every connection gets a strand of the acceptor's
  /// executor. Call before serving.
  void repartirEn(std::vector<boost::asio::any_io_executor> ejecutores);

  /// The stop: closes the gate to new connections, stops the listeners and closes the idle
  /// connections, waits at most `limite` for the requests in progress, then closes what is left
  /// and waits for those tasks (and the sweep) to end. Nothing of the server runs afterwards.
  boost::asio::awaitable<void> cerrar(std::chrono::steady_clock::duration limite);

  struct Conexion;

 private:
  template <class Flujo>
  friend class Sesion;

  enum class Rechazo { ninguna, cerrando, alTope };
  /// One of `abiertas_`, given back when it goes; it moves with a parked connection.
  class Contada {
   public:
    explicit Contada(std::atomic<std::size_t>& n) : n_(&n) {}
    Contada(Contada&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Contada& operator=(Contada&&) = delete;
    ~Contada() {
      if (n_) n_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::atomic<std::size_t>* n_;
  };
  /// A connection's place in the list and its pass through the gate, given back when it goes.
  class Alta {
   public:
    explicit Alta(Rechazo r) : rechazo(r) {}
    Alta(ServidorHTTP* s, Conexion* c, boost::asio::ip::address cliente, comun::Puerta::Pase pase)
        : s_(s), c_(c), cliente_(cliente), pase_(std::move(pase)) {}
    Alta(Alta&& o) noexcept
        : rechazo(o.rechazo), s_(std::exchange(o.s_, nullptr)), c_(o.c_), cliente_(o.cliente_), pase_(std::move(o.pase_)) {}
    Alta& operator=(Alta&&) = delete;
    ~Alta();
    explicit operator bool() const { return s_ != nullptr; }
    Rechazo rechazo = Rechazo::ninguna;

   private:
    ServidorHTTP* s_ = nullptr;
    Conexion* c_ = nullptr;
    boost::asio::ip::address cliente_;
    comun::Puerta::Pase pase_;
  };

  Manejador manejador_;
  AjustesHTTP ajustes_;
  /// Every connection's task and the sweep are inside it while they run: the stop closes it and
  /// waits for them.
  comun::Puerta puerta_;
  /// Cancelled by the stop: the listeners hear it.
  comun::Cancelacion parada_;
  std::mutex mu_;
  /// Set with mu_ held, where it goes with the list; read without it once per request.
  std::atomic<bool> cerrando_{false};
  std::list<std::weak_ptr<Conexion>> conexiones_;
  std::atomic<std::size_t> abiertas_{0};  ///< connections accepted and not yet ended
  std::atomic<bool> fallaAlAceptar_{false};  ///< the last accept failed (logged once per run of failures)
  struct DeCliente {
    std::size_t abiertas = 0;
    bool avisado = false;  ///< its cap was logged in this run of connections
  };
  std::unordered_map<boost::asio::ip::address, DeCliente> porCliente_;  // with mu_
  std::size_t pico_ = 0;  ///< most connections since memory was last given back; with mu_
  std::size_t nuevas_ = 0;  ///< connections taken since memory was last given back; with mu_
  std::atomic<std::size_t> devoluciones_{0};
  std::atomic<std::size_t> aparcadas_{0};
  std::chrono::steady_clock::time_point ultimaDevolucion_{};  // with mu_
  std::size_t aparcadasAntes_ = 0;  ///< connections the last sweep asked to park; with mu_
  /// Ends the sweep that closes connections past their deadline, while there are connections; with mu_.
  std::optional<comun::Cancelacion> barrido_;
  std::shared_ptr<ContextoTLS> tls_;
  std::vector<boost::asio::any_io_executor> ejecutores_;
  std::size_t turno_ = 0;

  const comun::Reloj& reloj() const { return ajustes_.reloj ? *ajustes_.reloj : *comun::relojDelSistema(); }
  boost::asio::awaitable<boost::system::error_code> aceptar(std::shared_ptr<boost::asio::ip::tcp::acceptor> a, bool propio,
                                                            comun::Cancelacion fin);
  /// Holds the accepted connection back while the server is at its cap; false when the stop came.
  boost::asio::awaitable<bool> esperarLugar(comun::CancelacionAsio& oye, boost::asio::any_io_executor ex);
  /// At the cap: closes up to `cuantas` connections that wait on their clients, longest first.
  void desalojar(std::size_t cuantas);
  std::chrono::steady_clock::time_point avisoDeDesalojo_{};  // with mu_
  boost::asio::awaitable<void> barrer(comun::Cancelacion fin, comun::Puerta::Pase pase);
  void devolverMemoria();
  /// Closes what is past its deadline; true when the last connection has ended and no memory
  /// waits to be given back (with mu_ held).
  bool barrerUnaVez(std::chrono::steady_clock::time_point ahora, bool& devolver);
  /// Takes a new connection into the list and through the gate (starting the sweep); refused
  /// when the server is closing, or the client is at its cap (logged once per run of refusals).
  Alta registrar(const std::shared_ptr<Conexion>& c, const boost::asio::ip::address& cliente, std::shared_ptr<ContextoTLS>* tls);
  void darDeBaja(Conexion* c, const boost::asio::ip::address& cliente);
  boost::asio::awaitable<void> atenderContada(boost::asio::ip::tcp::socket s, bool segura, boost::asio::ip::tcp::endpoint remoto,
                                              bool aparcable = false);
  /// A connection parked between requests (`AjustesHTTP::aparcarDesde`).
  struct Aparcada;
  /// Parks it: its next bytes are read into it, and start `reanudar`.
  static void aparcar(std::unique_ptr<Aparcada> a);
  boost::asio::awaitable<void> reanudar(std::unique_ptr<Aparcada> a, std::size_t leidos);
  /// Serves it on from `buf` (told plain from TLS first, where they share the port), to its end or its next park.
  boost::asio::awaitable<void> continuar(std::unique_ptr<Aparcada> a, boost::beast::flat_buffer buf);
  /// What a connection's task does with an exception that escaped it: says so.
  void alFallarConexion(std::exception_ptr e) const;
  void diagnostico(const std::string& texto) const;
  boost::asio::awaitable<void> atenderTLS(std::shared_ptr<boost::asio::ip::tcp::socket> base, Conexion& conexion,
                                          boost::asio::ip::tcp::endpoint remoto, ContextoTLS& tls, boost::beast::flat_buffer& inicio);
  /// True when it ends parked (`aparcable`, a plain socket, and many connections open): the
  /// connection then lives on without the task.
  template <class Flujo>
  boost::asio::awaitable<bool> sesion(Flujo& f, Conexion& c, bool segura, boost::asio::ip::tcp::endpoint remoto,
                                      boost::beast::flat_buffer buf = {}, bool aparcable = false);
};

}  // namespace web
