#include "plataforma/red.hpp"

#include "comun/red.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace asio = boost::asio;

namespace plataforma {

namespace {

// As servers do on POSIX, a port with connections still closing counts as free; on Windows
// SO_REUSEADDR would let the socket share a port another program holds.
bool reusarDireccion() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

bool libre(const asio::ip::address& direccion, int puerto) {
  if (puerto < 0 || puerto > 65535) return false;
  asio::io_context io;
  asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint ep(direccion, static_cast<unsigned short>(puerto));
  a.open(ep.protocol(), ec);
  if (!ec && reusarDireccion()) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace

bool puertoLibre(int puerto) { return libre(asio::ip::address_v4::loopback(), puerto); }
bool puertoLibreEnTodas(int puerto) { return libre(asio::ip::address_v6::any(), puerto) || libre(asio::ip::address_v4::any(), puerto); }

bool webLibre(int puerto) {
  // Something that answers at 127.0.0.1 takes the port from the browser's point of view even
  // when a listener on every interface could still be opened beside it.
  asio::io_context io;
  auto f = asio::co_spawn(io, comun::probarConexion("127.0.0.1", puerto, std::chrono::milliseconds(500)), asio::use_future);
  io.run();
  if (f.get()) return false;
  return puertoLibreEnTodas(puerto);
}

}  // namespace plataforma
