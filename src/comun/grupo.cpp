#include "comun/grupo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace comun {

struct Puerta::Estado {
  std::mutex mu;
  bool cerrada = false;
  std::size_t dentro = 0;
  // Each waiter's wake-up is a message kept in its channel: one sent before the waiter has begun
  // to wait is still there when it does.
  using Aviso = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::vector<std::shared_ptr<Aviso>> esperando;

  void salir() {
    std::vector<std::shared_ptr<Aviso>> despertar;
    {
      std::lock_guard l(mu);
      if (--dentro == 0) despertar.swap(esperando);
    }
    for (auto& a : despertar) a->try_send(boost::system::error_code{});
  }
};

Puerta::Puerta() : e_(std::make_shared<Estado>()) {}

Puerta::Pase& Puerta::Pase::operator=(Pase&& o) noexcept {
  if (this != &o) {
    if (e_) e_->salir();
    e_ = std::move(o.e_);
  }
  return *this;
}

Puerta::Pase::~Pase() {
  if (e_) e_->salir();
}

std::optional<Puerta::Pase> Puerta::entrar() {
  std::lock_guard l(e_->mu);
  if (e_->cerrada) return std::nullopt;
  ++e_->dentro;
  return Pase(e_);
}

void Puerta::cerrar() {
  std::lock_guard l(e_->mu);
  e_->cerrada = true;
}

bool Puerta::cerrada() const {
  std::lock_guard l(e_->mu);
  return e_->cerrada;
}

std::size_t Puerta::dentro() const {
  std::lock_guard l(e_->mu);
  return e_->dentro;
}

asio::awaitable<bool> Puerta::esperar(std::chrono::steady_clock::duration limite) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<Estado::Aviso>(ex, 1);
  {
    std::lock_guard l(e_->mu);
    if (e_->dentro == 0) co_return true;
    e_->esperando.push_back(a);
  }
  if (limite == std::chrono::steady_clock::duration::max()) {
    co_await a->async_receive(asio::as_tuple(asio::use_awaitable));
  } else {
    asio::steady_timer t(ex, limite);
    co_await (a->async_receive(asio::as_tuple(asio::use_awaitable)) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  std::lock_guard l(e_->mu);
  std::erase(e_->esperando, a);
  co_return e_->dentro == 0;
}

GrupoTareas::GrupoTareas(asio::any_io_executor ex, std::function<void(std::exception_ptr)> alFallar)
    : ex_(std::move(ex)), alFallar_(std::move(alFallar)) {}

void GrupoTareas::lanzar(asio::awaitable<void> tarea) {
  // Never closed: a group takes tasks for as long as it lives.
  auto pase = std::make_shared<Puerta::Pase>(std::move(*puerta_.entrar()));
  asio::co_spawn(ex_, std::move(tarea), [this, pase](std::exception_ptr e) mutable {
    if (e && alFallar_) alFallar_(e);
    pase.reset();
  });
}

asio::awaitable<void> GrupoTareas::esperar() { co_await puerta_.esperar(); }

std::size_t GrupoTareas::cuantas() const { return puerta_.dentro(); }

}  // namespace comun
