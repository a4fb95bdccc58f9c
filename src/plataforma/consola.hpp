#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "comun/cancelacion.hpp"

namespace plataforma {

/// Sets the console's output and input code pages to UTF-8 (Windows); nothing to do elsewhere.
/// The outcome is not looked at.
void prepararConsola();

/// While it lives, the interrupt (Ctrl+C, Ctrl+Break) and termination requests (closing the
/// console, log-off, shutdown; SIGINT, SIGTERM) cancel `senal`, and SIGHUP (POSIX) calls
/// `alReabrir`, the usual "open your logs again" (ignored when it is empty). Both are posted to
/// `ex`, never run on the thread that received the request.
class Interrupcion {
 public:
  Interrupcion(boost::asio::any_io_executor ex, comun::Cancelacion senal, std::function<void()> alReabrir = {});
  ~Interrupcion();
  Interrupcion(const Interrupcion&) = delete;
  Interrupcion& operator=(const Interrupcion&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plataforma
