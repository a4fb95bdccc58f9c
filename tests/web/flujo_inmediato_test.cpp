// The stream under TLS whose reads and writes complete in the call when they can: over real
// loopback sockets.
#include "web/flujo_inmediato.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

struct Par {
  asio::io_context io;
  tcp::socket a{io}, b{io};
  Par() {
    tcp::acceptor ac(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.connect(ac.local_endpoint());
    ac.accept(b);
  }
  template <class F>
  void correr(F f) {
    bool listo = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await f();
      listo = true;
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // Returns when every task started has ended.
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(listo) << "the coroutine did not end";
  }
};

}  // namespace

// Bytes that are already there are read in the call, one after another: a long run of them
// must not pile up on the stack (it would overflow long before the end), and none is lost.
TEST(FlujoInmediato, UnaLargaSerieDeLecturasInmediatasNoDesbordaLaPila) {
  Par p;
#if defined(_WIN32)
  std::string enviado(3000, '\0');  // every read goes through the completion port: slow under Wine
#else
  std::string enviado(300000, '\0');
#endif
  for (std::size_t i = 0; i < enviado.size(); ++i) enviado[i] = static_cast<char>('a' + i % 26);
  web::FlujoInmediato f(p.a);
  std::string leido;
  p.correr([&]() -> asio::awaitable<void> {
    asio::co_spawn(p.io, asio::async_write(p.b, asio::buffer(enviado), use_awaitable), asio::detached);
    char c;
    while (leido.size() < enviado.size()) {
      auto [ec, n] = co_await f.async_read_some(asio::buffer(&c, 1), as_tuple(use_awaitable));
      if (ec) break;
      leido.append(&c, n);
    }
  });
  EXPECT_EQ(leido.size(), enviado.size());
  EXPECT_TRUE(leido == enviado);
}

// Writes the socket takes at once go in the call, many in a row; when it is full the write
// waits for room, and everything arrives in order.
TEST(FlujoInmediato, EscriturasInmediatasYLaQueEsperaSitio) {
  Par p;
  web::FlujoInmediato f(p.a);
  std::string enviado;
  for (int i = 0; i < 400000; ++i) enviado += static_cast<char>('A' + i % 23);
  std::string leido(enviado.size(), '\0');
  p.correr([&]() -> asio::awaitable<void> {
    // The reader starts late: the socket fills first.
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(p.io, std::chrono::milliseconds(100));
      co_await t.async_wait(use_awaitable);
      co_await asio::async_read(p.b, asio::buffer(leido), use_awaitable);
    }, asio::detached);
    std::size_t hecho = 0;
    while (hecho < enviado.size()) {
      auto trozo = std::min<std::size_t>(7, enviado.size() - hecho);
      if (hecho > 100000) trozo = enviado.size() - hecho;
      auto [ec, n] = co_await f.async_write_some(asio::buffer(enviado.data() + hecho, trozo), as_tuple(use_awaitable));
      if (ec) co_return;
      hecho += n;
    }
  });
  EXPECT_TRUE(leido == enviado);
}

// A read with nothing there waits and completes when bytes come; the peer's close is the end of
// the stream; a write to a closed peer is an error (never a signal that ends the program); a
// socket closed under a waiting read ends it with an error.
TEST(FlujoInmediato, EsperaFinDelFlujoYErrores) {
  {
    Par p;
    web::FlujoInmediato f(p.a);
    std::string visto;
    boost::system::error_code alFinal;
    p.correr([&]() -> asio::awaitable<void> {
      asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(p.io, std::chrono::milliseconds(50));
        co_await t.async_wait(use_awaitable);
        co_await asio::async_write(p.b, asio::buffer(std::string("hola")), use_awaitable);
        p.b.shutdown(tcp::socket::shutdown_send);
      }, asio::detached);
      char buf[16];
      for (;;) {
        auto [ec, n] = co_await f.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        if (ec) {
          alFinal = ec;
          break;
        }
        visto.append(buf, n);
      }
    });
    EXPECT_EQ(visto, "hola");
    EXPECT_EQ(alFinal, asio::error::eof);
  }
  {
    Par p;
    web::FlujoInmediato f(p.a);
    p.b.set_option(asio::socket_base::linger(true, 0));
    p.b.close();
    boost::system::error_code visto;
    p.correr([&]() -> asio::awaitable<void> {
      std::string trozo(65536, 'x');
      for (int i = 0; i < 100 && !visto; ++i) {
        auto [ec, n] = co_await f.async_write_some(asio::buffer(trozo), as_tuple(use_awaitable));
        visto = ec;
      }
    });
    EXPECT_TRUE(visto) << "writes to a closed peer went on as if read";
  }
  {
    Par p;
    web::FlujoInmediato f(p.a);
    boost::system::error_code visto;
    p.correr([&]() -> asio::awaitable<void> {
      asio::steady_timer t(p.io, std::chrono::milliseconds(50));
      t.async_wait([&](boost::system::error_code) { p.a.close(); });
      char c;
      auto [ec, n] = co_await f.async_read_some(asio::buffer(&c, 1), as_tuple(use_awaitable));
      visto = ec;
    });
    EXPECT_TRUE(visto) << "a read went on after its socket was closed";
  }
}
