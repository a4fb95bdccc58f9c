/*
 * Provides two sources of time: one passes through to the system's clocks, the other keeps its
 * times in memory until a caller moves them. In the manual one, a sleeping coroutine leaves a weak
 * record in a shared list and waits on that record's channel, and either an advance or a
 * cancellation sends the message that wakes it. One mutex guards both times and the list, and it
 * is released while the coroutine waits.
 */
#include "comun/reloj.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace comun {

namespace {
class DelSistema final : public Reloj {
 public:
  std::chrono::steady_clock::time_point ahora() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point fecha() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<bool> dormir(Cancelacion c, std::chrono::steady_clock::duration d) const override {
    co_return co_await comun::dormir(std::move(c), d);
  }
};
}  // namespace

const RelojPtr& relojDelSistema() {
  static const RelojPtr r = std::make_shared<DelSistema>();
  return r;
}

struct RelojManual::Dormido {
  std::chrono::steady_clock::time_point hasta;
  // The wake-up is a message kept in the channel: one sent before the sleeper waits is not lost.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> aviso;
  // One slot is enough, since the sleeper reads a single message; a try_send on a full channel is
  // simply dropped.
  Dormido(asio::any_io_executor ex, std::chrono::steady_clock::time_point h) : hasta(h), aviso(ex, 1) {}
};

// An hour past the epoch, so that a time a little before "now" is still a valid time.
RelojManual::RelojManual()
    : ahora_(std::chrono::hours(1)), fecha_(std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + std::chrono::hours(9)) {}

std::chrono::steady_clock::time_point RelojManual::ahora() const {
  std::lock_guard l(mu_);
  return ahora_;
}

std::chrono::system_clock::time_point RelojManual::fecha() const {
  std::lock_guard l(mu_);
  return fecha_;
}

asio::awaitable<bool> RelojManual::dormir(Cancelacion c, std::chrono::steady_clock::duration d) const {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Dormido> yo;
  {
    std::lock_guard l(mu_);
    if (d <= std::chrono::steady_clock::duration::zero()) co_return !c.cancelada();
    // Deadline and registration share one lock, so an advance cannot fall between them: with the
    // clock at 1 h and a sleep of 5 s, hasta is 1 h 5 s and the next advance finds it.
    yo = std::make_shared<Dormido>(ex, ahora_ + d);
    dormidos_.push_back(yo);
  }
  auto registro = c.alCancelar([yo] { yo->aviso.try_send(boost::system::error_code{}); });
  co_await yo->aviso.async_receive(asio::as_tuple(asio::use_awaitable));
  std::lock_guard l(mu_);
  std::erase_if(dormidos_, [&](const std::weak_ptr<Dormido>& w) {
    auto d = w.lock();
    return !d || d == yo;
  });
  // The message does not say who sent it, so the outcome is worked out here; cancellation wins
  // even if the deadline has also passed.
  co_return !c.cancelada() && ahora_ >= yo->hasta;
}

void RelojManual::avanzar(std::chrono::steady_clock::duration d) {
  std::lock_guard l(mu_);
  ahora_ += d;
  fecha_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  for (auto& w : dormidos_)
    if (auto s = w.lock(); s && s->hasta <= ahora_) s->aviso.try_send(boost::system::error_code{});
}

std::size_t RelojManual::dormidos() const {
  std::lock_guard l(mu_);
  return static_cast<std::size_t>(std::count_if(dormidos_.begin(), dormidos_.end(), [](const auto& w) { return !w.expired(); }));
}

}  // namespace comun
