#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <deque>
#include <list>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "web/http.hpp"

namespace web {

using Parametros = std::vector<std::pair<std::string, std::string>>;

/// What PHP receives with a request: POS_DATOS first, then the standard CGI parameters.
Parametros parametrosPHP(const Peticion& p, const std::string& frente, const std::string& datos);

/// The pool of php-cgi FastCGI workers: each request takes one free worker (waiting at most
/// `espera`, or until its client goes away), is answered through a new connection to it, and
/// gives it back on every way out. A worker that refuses the connection (nothing was sent yet)
/// hands the request to the next free one, for up to a second, before the answer is 502.
class GrupoPHP : public std::enable_shared_from_this<GrupoPHP> {
 public:
  GrupoPHP(boost::asio::any_io_executor ex, std::string frente, std::string datos, std::vector<std::string> direcciones,
           std::chrono::steady_clock::duration espera = std::chrono::seconds(90));

  boost::asio::awaitable<void> ServeHTTP(Peticion& p, Respuesta& r);

  /// The pool as an HTTP handler (keeps the pool alive).
  Manejador manejador();

 private:
  // A worker lent to one request, given back on every way out; one that refused is set aside
  // for a moment, so that the requests behind do not all run into it while it restarts.
  struct Prestamo {
    GrupoPHP& g;
    std::size_t trabajador;
    boost::asio::any_io_executor ex;
    bool rechazado = false;
    bool devuelto = false;
    void devolver();
    ~Prestamo() { devolver(); }
  };

  // A request waiting for a worker: whoever gives one back sets `trabajador` under `mu_` and
  // wakes it by cancelling `despertador` (which otherwise ends at the waiting limit) on the
  // waiter's thread. A waiter that gives up returns a worker it was handed meanwhile, so no
  // worker is ever lost.
  //
  // A small request goes with it already encoded (`envio`): the giver connects to the worker and
  // sends it at once, on its own thread, so that PHP starts on it without waiting for the
  // waiter's thread to be scheduled; the waiter then only reads the answer.
  // A connection to the worker that the giver made, with the first `enviados` bytes of the request sent.
  struct Entregada {
    boost::asio::ip::tcp::socket conexion;
    std::size_t enviados;
  };
  struct Espera {
    Espera(boost::asio::any_io_executor ex, std::chrono::steady_clock::time_point limite) : despertador(ex, limite) {}
    std::optional<std::size_t> trabajador;
    boost::asio::steady_timer despertador;
    bool seFue = false;  // the client went away
    const std::string* envio = nullptr;
    std::optional<Entregada> entregada;
  };
  struct Tomado {
    std::optional<std::size_t> trabajador;
    int motivo = -1;  // without a worker: 0 time's up, 1 the client left
    std::optional<Entregada> entregada;
  };
  /// Connects to the worker and sends what fits at once (under `mu_`, for a waiter just handed it).
  void entregar(Espera& e, std::size_t trabajador);
  /// `envio`: the request encoded, made here when the waiting did not need it.
  boost::asio::awaitable<void> atender(Peticion& p, Respuesta& r, Prestamo& prestamo, std::string& envio, Tomado& tomado);
  /// The request's start for PHP, with its body when that is in memory.
  std::string codificar(const Peticion& p) const;
  /// Takes a free worker: nothing after `limite` (0: time's up) or when the client leaves (1).
  /// `adelante`: first in the waiting line. `envio`: the request encoded, when small enough to
  /// be sent by whoever gives the worker.
  boost::asio::awaitable<Tomado> tomar(Peticion& p, std::chrono::steady_clock::time_point limite, bool adelante,
                                       const std::string* envio);
  /// `alFinal`: the last free worker to be taken (one that has just refused).
  void devolver(std::size_t trabajador, bool alFinal = false);
  /// Gives back, after `kApartado` and as the last to be taken, a worker that refused a connection.
  void apartar(std::size_t trabajador, boost::asio::any_io_executor ex);
  static constexpr std::chrono::milliseconds kApartado{10};

  std::string frente_;
  std::string datos_;
  std::vector<std::pair<std::string, unsigned short>> direcciones_;
  std::chrono::steady_clock::duration espera_;
  std::mutex mu_;
  std::deque<std::size_t> libres_;
  std::list<std::shared_ptr<Espera>> esperando_;
};

std::shared_ptr<GrupoPHP> nuevoGrupoPHP(boost::asio::any_io_executor ex, const std::string& frente,
                                        const std::string& datos, const std::vector<std::string>& direcciones);

}  // namespace web
