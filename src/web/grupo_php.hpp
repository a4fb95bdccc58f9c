#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <deque>
#include <list>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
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
  boost::asio::awaitable<bool> atender(Peticion& p, Respuesta& r, std::size_t trabajador, bool& rechazado);

  // A request waiting for a worker: `trabajador` is set under `mu_` by whoever gives one back,
  // who then wakes it through `despertador`. A waiter that gives up returns a worker it was
  // handed meanwhile, so no worker is ever lost.
  struct Espera {
    std::optional<std::size_t> trabajador;
    std::shared_ptr<boost::asio::steady_timer> despertador;
  };
  /// Takes a free worker: nothing after `limite` (0: time's up) or when the client leaves (1).
  boost::asio::awaitable<std::pair<std::optional<std::size_t>, int>> tomar(Peticion& p, std::chrono::steady_clock::time_point limite);
  void devolver(std::size_t trabajador);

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
