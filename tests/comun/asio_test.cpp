#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "comun/asio.hpp"

namespace asio = boost::asio;

// What keeps memory after a peak of connections: the event loop's record of each socket must
// come from the blocks set apart for them, be kept for the next socket, and go with the loop.
TEST(RegistrosDeSockets, VanABloquesAparteSeReusanYSeVanConElBucle) {
#if !defined(BOOST_ASIO_HAS_EPOLL)
  GTEST_SKIP() << "este sistema no registra sockets con epoll";
#else
  const auto antes = comun::registrosDeSockets();
  {
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> sockets;
    auto abrir = [&] {
      for (int i = 0; i < 500; ++i) {
        sockets.emplace_back(io);
        sockets.back().open(asio::ip::tcp::v4());
      }
    };
    abrir();
    const auto abiertos = comun::registrosDeSockets();
    EXPECT_GE(abiertos.hechos, antes.hechos + 500);
    EXPECT_GE(abiertos.bloques, 1u);
    sockets.clear();
    abrir();
    EXPECT_EQ(comun::registrosDeSockets().hechos, abiertos.hechos) << "Asio guarda los registros y los vuelve a usar";
  }
  EXPECT_EQ(comun::registrosDeSockets().hechos, antes.hechos);
#endif
}
