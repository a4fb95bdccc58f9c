#include "busqueda/busqueda.hpp"

#include <array>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "plataforma/sistema.hpp"
#include "comun/error.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace busqueda {

std::string respuesta(int puertoWeb) { return fmt::format(R"({{"programa":"punto-de-venta","puerto":{}}})", puertoWeb); }

namespace {

asio::awaitable<void> atender(comun::Cancelacion senal, std::shared_ptr<udp::socket> s, const std::string contestacion) {
  std::array<char, 64> buf;
  asio::steady_timer pausa(s->get_executor());
  boost::system::error_code ig;
  s->non_blocking(true, ig);
  for (;;) {
    // Woken when datagrams wait, it takes all that are there (a bounded batch, so the loop's
    // other work is never held up) without a turn of the event loop for each: under a flood of
    // junk a real question is read before the socket's buffer, full, drops it.
    auto [e] = co_await s->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (e) {
      if (senal.cancelada()) co_return;
      // A failing socket is retried, never spun on.
      pausa.expires_after(std::chrono::milliseconds(20));
      co_await pausa.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    for (int i = 0; i < 4096; ++i) {
      udp::endpoint quien;
      boost::system::error_code er;
      auto n = s->receive_from(asio::buffer(buf), quien, 0, er);
      if (er == asio::error::would_block || er == asio::error::try_again) break;
      // Windows reports an earlier answer's unreachable peer on a later read: that read only.
      if (er == asio::error::connection_reset || er == asio::error::connection_refused) continue;
      if (er) break;
      if (n != kPregunta.size() || std::string_view(buf.data(), n) != kPregunta) continue;
      // Sent at once; an answer the full send buffer cannot take is dropped, as the network
      // may drop any datagram, and the register asks again.
      s->send_to(asio::buffer(contestacion), quien, 0, er);
    }
  }
}

}  // namespace

asio::awaitable<void> contestarBusquedas(comun::Cancelacion senal, std::string direccion, int puertoWeb,
                                         comun::Bitacora& bitacora) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  unsigned long numero = 0;
  auto dosPuntos = direccion.rfind(':');
  std::string host = dosPuntos == std::string::npos ? "" : direccion.substr(0, dosPuntos);
  try {
    numero = std::stoul(direccion.substr(dosPuntos == std::string::npos ? 0 : dosPuntos + 1));
  } catch (const std::exception&) {
    numero = 70000;
  }
  asio::ip::address_v4 ip = asio::ip::address_v4::any();
  if (!host.empty()) ip = asio::ip::make_address_v4(host, ec);
  if (ec || numero > 65535) {
    bitacora.error("Las cajas no podrán encontrar solas este servidor ({}): {}", direccion, "dirección no válida");
    co_return;
  }
  // The read loop and the close that the signal posts share one strand: the socket is never
  // touched from two threads at once, and the close may run after the loop (it holds the socket).
  auto hebra = asio::make_strand(ex);
  auto s = std::make_shared<udp::socket>(hebra);
  udp::endpoint donde(ip, static_cast<unsigned short>(numero));
  s->open(udp::v4(), ec);
  if (!ec) plataforma::sinHerencia(static_cast<std::uintptr_t>(s->native_handle()));
  if (!ec) s->bind(donde, ec);
  if (ec) {
    bitacora.error("Las cajas no podrán encontrar solas este servidor ({}): {}", direccion,
             comun::textoDeSistema(std::error_code(ec.value(), std::system_category())));
    co_return;
  }
  auto aviso = senal.alCancelar([hebra, s] {
    asio::post(hebra, [s] {
      boost::system::error_code ig;
      s->close(ig);
    });
  });
  co_await asio::co_spawn(hebra, atender(senal, s, respuesta(puertoWeb)), asio::use_awaitable);
}

}  // namespace busqueda
