#include "plataforma/red.hpp"

#include <boost/asio/io_context.hpp>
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

}  // namespace plataforma
