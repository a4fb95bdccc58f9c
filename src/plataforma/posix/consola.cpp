#include "plataforma/consola.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>

namespace plataforma {

void prepararConsola() {}

struct Interrupcion::Impl {
  boost::asio::signal_set senales;
  boost::asio::signal_set reabrir;
  std::function<void()> alReabrir;
  Impl(boost::asio::any_io_executor ex, std::function<void()> f)
      : senales(ex, SIGINT, SIGTERM), reabrir(ex, SIGHUP), alReabrir(std::move(f)) {}

  void esperarReabrir() {
    reabrir.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;  // cancelled: the Interrupcion is going
      if (alReabrir) alReabrir();
      esperarReabrir();
    });
  }
};

Interrupcion::Interrupcion(boost::asio::any_io_executor ex, comun::Cancelacion senal, std::function<void()> alReabrir)
    : impl_(std::make_unique<Impl>(ex, std::move(alReabrir))) {
  // Asio turns the signal into a completion on the executor: no work in the signal handler.
  impl_->senales.async_wait([senal](const boost::system::error_code& ec, int) {
    if (!ec) senal.cancelar();
  });
  impl_->esperarReabrir();
}

Interrupcion::~Interrupcion() {
  boost::system::error_code ec;
  impl_->senales.cancel(ec);
  impl_->senales.clear(ec);
  impl_->reabrir.cancel(ec);
  impl_->reabrir.clear(ec);
}

}  // namespace plataforma
