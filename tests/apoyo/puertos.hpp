#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <random>

/// A port nobody uses now, for a server a test starts later. It is taken below the ports the
/// system hands out to outgoing connections (32768 and up on Linux, 49152 and up on Windows): a
/// port the system picks (a bind to port 0) comes from that range, and until the server binds
/// it, an outgoing connection of any test running beside this one may take it as its own local
/// port; the server then cannot listen (MariaDB ends at its start, and the test waits for nothing).
inline int puertoLibreCualquiera() {
  namespace asio = boost::asio;
  static std::mt19937 azar(std::random_device{}());
  std::uniform_int_distribution<int> rango(20000, 32000);
  asio::io_context io;
  for (int intento = 0; intento < 1000; ++intento) {
    int p = rango(azar);
    boost::system::error_code ec;
    asio::ip::tcp::acceptor a(io);
    a.open(asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)}, ec);
    if (!ec) return p;
  }
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}
