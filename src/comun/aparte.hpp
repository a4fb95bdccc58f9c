#pragma once

#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace comun {

/// The small pool where blocking work runs (a dump, a hash, a key, an outside command), so
/// that it never holds an I/O thread.
boost::asio::thread_pool& poolBloqueante();

namespace detalle {
// A parameter, not a lambda capture: a coroutine frame copies its parameters but only points at
// the lambda object whose captures it uses.
template <class F>
auto llamar(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  co_return f();
}
}  // namespace detalle

/// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with
/// the result. Pass a named callable, never a lambda written inside the co_await: GCC 12
/// destroys such a temporary twice.
template <class F>
auto aparte(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  co_return co_await boost::asio::co_spawn(poolBloqueante().get_executor(), detalle::llamar(std::move(f)),
                                           boost::asio::use_awaitable);
}

/// Runs a coroutine to its end on a context of its own on the calling thread (console commands,
/// which have no server of their own).
template <class T>
T esperarEnEsteHilo(boost::asio::awaitable<T> tarea) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(tarea), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace comun
