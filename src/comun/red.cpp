/*
 * Tests whether a TCP address accepts connections by racing a connect against a timer.
 */
#include "comun/red.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace comun {

asio::awaitable<Resultado<void>> probarConexion(std::string ip, int puerto, std::chrono::steady_clock::duration limite) {
  auto ex = co_await asio::this_coro::executor;
  std::string donde = fmt::format("conectar con {}:{}", ip, puerto);
  boost::system::error_code ec;
  auto direccion = asio::ip::make_address(ip, ec);
  // The port is checked before the cast below to 16 bits, which would turn 65536 into 0.
  if (ec || puerto < 0 || puerto > 65535)
    co_return falla(fmt::format("{}: {}", donde, "dirección no válida"));
  asio::ip::tcp::socket s(ex);
  asio::steady_timer t(ex, limite);
  // The first operation to finish cancels the other. `as_tuple` delivers errors as values: a
  // refused connection thrown as an exception would not count as finishing, and the race would go
  // on until the timer ran out.
  auto r = co_await (s.async_connect({direccion, static_cast<unsigned short>(puerto)}, asio::as_tuple(asio::use_awaitable)) ||
                     t.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means that the timer finished first.
  if (r.index() == 1) co_return falla(fmt::format("{}: {}", donde, textoDeSistema(std::make_error_code(std::errc::timed_out))));
  auto [error] = std::get<0>(r);
  if (error) co_return falla(fmt::format("{}: {}", donde, textoDeSistema(error)), error);
  s.close(ec);
  co_return Resultado<void>();
}

}  // namespace comun
