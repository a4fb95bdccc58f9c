#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comun/cancelacion.hpp"
#include "comun/grupo.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Cancelacion, DerivadaCaeConLaMadreYNoAlReves) {
  comun::Cancelacion madre;
  auto hija = madre.derivar();
  auto nieta = hija.derivar();
  int avisos = 0;
  auto a = nieta.alCancelar([&] { ++avisos; });
  auto otra = madre.derivar();
  otra.cancelar();
  EXPECT_FALSE(madre.cancelada());
  madre.cancelar();
  madre.cancelar();
  EXPECT_TRUE(hija.cancelada());
  EXPECT_TRUE(nieta.cancelada());
  EXPECT_EQ(avisos, 1);
  // Already cancelled: the callback runs at once.
  auto b = nieta.alCancelar([&] { ++avisos; });
  EXPECT_EQ(avisos, 2);
}

TEST(Cancelacion, AvisoSoltadoNoCorre) {
  comun::Cancelacion c;
  int avisos = 0;
  {
    auto a = c.alCancelar([&] { ++avisos; });
  }
  c.cancelar();
  EXPECT_EQ(avisos, 0);
}

TEST(Cancelacion, DormirTerminaAlCancelarDesdeOtroHilo) {
  asio::io_context io;
  comun::Cancelacion c;
  auto resultado = asio::co_spawn(io, comun::dormir(c, 1h), asio::use_future);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    c.cancelar();
  });
  auto inicio = std::chrono::steady_clock::now();
  io.run();
  t.join();
  EXPECT_FALSE(resultado.get());
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 30s);

  asio::io_context io2;
  auto completo = asio::co_spawn(io2, comun::dormir(comun::Cancelacion(), 10ms), asio::use_future);
  io2.run();
  EXPECT_TRUE(completo.get());
}

TEST(GrupoTareas, EsperarVuelveCuandoTerminaLaUltima) {
  asio::io_context io;
  std::atomic<int> fallas{0};
  comun::GrupoTareas g(io.get_executor(), [&](std::exception_ptr) { ++fallas; });
  comun::Cancelacion c;
  std::atomic<int> terminadas{0};
  for (int i = 0; i < 3; ++i)
    g.lanzar([](comun::Cancelacion c, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await comun::esperarCancelacion(c);
      ++n;
    }(c, terminadas));
  g.lanzar([]() -> asio::awaitable<void> {
    throw std::runtime_error("falla");
    co_return;
  }());
  bool listo = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await comun::dormir(comun::Cancelacion(), 20ms);
    EXPECT_EQ(g.cuantas(), 3u);
    c.cancelar();
    co_await g.esperar();
    EXPECT_EQ(terminadas.load(), 3);
    listo = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(listo);
  EXPECT_EQ(fallas.load(), 1);
  EXPECT_EQ(g.cuantas(), 0u);
}
