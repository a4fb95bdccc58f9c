#include "plataforma/consola.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>

namespace plataforma {

void prepararConsola() {}

struct Interrupcion::Impl {
  boost::asio::signal_set senales;
  Impl(boost::asio::any_io_executor ex) : senales(ex, SIGINT, SIGTERM, SIGHUP) {}
};

Interrupcion::Interrupcion(boost::asio::any_io_executor ex, comun::Cancelacion senal)
    : impl_(std::make_unique<Impl>(ex)) {
  // Asio turns the signal into a completion on the executor: no work in the signal handler.
  impl_->senales.async_wait([senal](const boost::system::error_code& ec, int) {
    if (!ec) senal.cancelar();
  });
}

Interrupcion::~Interrupcion() {
  boost::system::error_code ec;
  impl_->senales.cancel(ec);
  impl_->senales.clear(ec);
}

}  // namespace plataforma
