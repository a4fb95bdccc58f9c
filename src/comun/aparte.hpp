#pragma once

#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace comun {

/// The small pool where blocking work runs (a dump, a hash, a key, an outside command), so
/// that it never holds an I/O thread.
boost::asio::thread_pool& poolBloqueante();

/// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with
/// the result.
template <class F>
auto aparte(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      poolBloqueante().get_executor(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace comun
