/*
 * Counts background coroutines and wakes waiters through one-message channels when the count falls
 * to zero; the count and the waiter list share one mutex.
 */
#include "comun/grupo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace comun {

GrupoTareas::GrupoTareas(asio::any_io_executor ex, std::function<void(std::exception_ptr)> alFallar)
    : ex_(std::move(ex)), alFallar_(std::move(alFallar)) {}

void GrupoTareas::lanzar(asio::awaitable<void> tarea) {
  {
    std::lock_guard l(mu_);
    // Counted before the spawn: a task that ended at once would otherwise decrement a count that
    // does not include it yet.
    ++cuantas_;
  }
  asio::co_spawn(ex_, std::move(tarea), [this](std::exception_ptr e) { termino(e); });
}

void GrupoTareas::termino(std::exception_ptr e) {
  // The handler runs before the decrement, so `esperar` cannot return while this failure is still
  // being reported.
  if (e && alFallar_) alFallar_(e);
  std::vector<std::shared_ptr<Aviso>> despertar;
  {
    std::lock_guard l(mu_);
    if (--cuantas_ == 0) despertar.swap(esperando_);
  }
  for (auto& a : despertar) a->try_send(boost::system::error_code{});
}

asio::awaitable<void> GrupoTareas::esperar() {
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<Aviso>(ex, 1);
  {
    std::lock_guard l(mu_);
    // Checking and enrolling under one lock leaves no gap in which the last task could end without
    // seeing this waiter.
    if (cuantas_ == 0) co_return;
    esperando_.push_back(a);
  }
  co_await a->async_receive(asio::as_tuple(asio::use_awaitable));
}

std::size_t GrupoTareas::cuantas() const {
  std::lock_guard l(mu_);
  return cuantas_;
}

}  // namespace comun
