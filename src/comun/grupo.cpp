#include "comun/grupo.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace comun {

GrupoTareas::GrupoTareas(asio::any_io_executor ex, std::function<void(std::exception_ptr)> alFallar)
    : ex_(std::move(ex)), alFallar_(std::move(alFallar)) {}

void GrupoTareas::lanzar(asio::awaitable<void> tarea) {
  {
    std::lock_guard l(mu_);
    ++cuantas_;
  }
  asio::co_spawn(ex_, std::move(tarea), [this](std::exception_ptr e) { termino(e); });
}

void GrupoTareas::termino(std::exception_ptr e) {
  if (e && alFallar_) alFallar_(e);
  std::vector<std::shared_ptr<asio::steady_timer>> despertar;
  {
    std::lock_guard l(mu_);
    if (--cuantas_ == 0) despertar.swap(esperando_);
  }
  for (auto& t : despertar) asio::post(t->get_executor(), [t] { t->cancel(); });
}

asio::awaitable<void> GrupoTareas::esperar() {
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  {
    std::lock_guard l(mu_);
    if (cuantas_ == 0) co_return;
    esperando_.push_back(t);
  }
  co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
}

std::size_t GrupoTareas::cuantas() const {
  std::lock_guard l(mu_);
  return cuantas_;
}

}  // namespace comun
