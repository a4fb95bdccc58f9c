/*
 * Checks cancellation signals and the waits built on them: callbacks, sleeps and Asio operations
 * that a signal ends, a task group and a gate. Some tests drive an io_context with a single
 * thread; the racing ones let another thread cancel or leave while a coroutine waits, often on the
 * four threads of CuatroHilos, and repeat with varied delays so that either side can come first.
 * Futures bring the coroutines' results back to the test, and bounded waits turn a lost wake-up
 * into a failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  // The handle has to stay in scope: letting it go withdraws the callback, and the count would
  // stay at 0.
  auto a = nieta.alCancelar([&] { ++avisos; });
  auto otra = madre.derivar();
  otra.cancelar();
  EXPECT_FALSE(madre.cancelada());
  madre.cancelar();
  // A second cancel must not repeat the callback, so the count below is 1, not 2.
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
  // co_spawn only queues the coroutine here; the sleep begins inside io.run(), which returns once
  // no work is left.
  auto resultado = asio::co_spawn(io, comun::dormir(c, 1h), asio::use_future);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    c.cancelar();
  });
  auto inicio = std::chrono::steady_clock::now();
  io.run();
  t.join();
  // False means the sleep was cut short; true, as in the second half, means the full time passed.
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
  // The signal and the counter are parameters, not captures: the lambda object dies at the end of
  // the statement, while the coroutine's frame keeps its parameters.
  for (int i = 0; i < 3; ++i)
    g.lanzar([](comun::Cancelacion c, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await comun::esperarCancelacion(c);
      ++n;
    }(c, terminadas));
  g.lanzar([]() -> asio::awaitable<void> {
    throw std::runtime_error("falla");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before the group had a task to watch.
    co_return;
  }());
  bool listo = false;
  // co_spawn receives the lambda, not its result, so it keeps the captures alive while the
  // coroutine runs.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await comun::dormir(comun::Cancelacion(), 20ms);
    // Four tasks were launched and one threw during the 20 ms, which leaves three.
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

namespace {

// An executor run by four threads, as the server's is.
struct CuatroHilos {
  asio::io_context io;
  // Without this guard run() would return for lack of work, and the threads could end before a
  // test spawns anything.
  asio::executor_work_guard<asio::io_context::executor_type> sigue = asio::make_work_guard(io);
  std::vector<std::thread> hilos;
  CuatroHilos() {
    for (int i = 0; i < 4; ++i) hilos.emplace_back([this] { io.run(); });
  }
  ~CuatroHilos() {
    sigue.reset();
    // Stopping drops pending waits, so the joins don't sit out an hour's timer when a test ends
    // early.
    io.stop();
    for (auto& h : hilos) h.join();
  }
};

}  // namespace

TEST(Cancelacion, NingunaCancelacionSePierdeEntreVariosHilos) {
  // The stop comes from another thread at the moment the wait begins: whichever is first, the
  // sleep of an hour ends at once. A lost wake-up shows as a wait that outlasts its bound.
  CuatroHilos h;
  for (int i = 0; i < 300; ++i) {
    comun::Cancelacion c;
    auto f = asio::co_spawn(h.io, comun::dormir(c, 1h), asio::use_future);
    if (i % 3 == 1) std::this_thread::yield();
    // With i = 5 the pause is 250 µs; with i = 14 it is 0. When i is a multiple of 3 the cancel
    // follows at once.
    if (i % 3 == 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    c.cancelar();
    // ASSERT leaves the test here, because get() on a future that isn't ready would block.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "vuelta " << i;
    EXPECT_FALSE(f.get());
  }
}

TEST(GrupoTareas, LaUltimaTareaNuncaDejaDormidoAlQueEspera) {
  // The last task ends on another thread just as the waiter begins to wait.
  CuatroHilos h;
  for (int i = 0; i < 300; ++i) {
    comun::GrupoTareas g(h.io.get_executor());
    comun::Cancelacion c;
    g.lanzar([](comun::Cancelacion c) -> asio::awaitable<void> { co_await comun::esperarCancelacion(c); }(c));
    auto f = asio::co_spawn(h.io, g.esperar(), asio::use_future);
    if (i % 2) std::this_thread::yield();
    c.cancelar();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "vuelta " << i;
  }
}

TEST(Puerta, CerradaNoDejaEntrarYEsperaAlUltimo) {
  // Those inside leave from other threads; the waiter hears the last one, and a wait with a
  // limit says whether someone stayed.
  CuatroHilos h;
  comun::Puerta p;
  auto a = p.entrar();
  auto b = p.entrar();
  ASSERT_TRUE(a && b);
  p.cerrar();
  EXPECT_FALSE(p.entrar()) << "closed: nothing new enters";
  // The refused entry isn't counted: only a and b are inside.
  EXPECT_EQ(p.dentro(), 2u);
  auto corta = asio::co_spawn(h.io, p.esperar(20ms), asio::use_future);
  ASSERT_EQ(corta.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(corta.get()) << "two are still inside";
  auto larga = asio::co_spawn(h.io, p.esperar(1h), asio::use_future);
  std::thread([&] { a.reset(); }).join();
  EXPECT_EQ(larga.wait_for(50ms), std::future_status::timeout) << "one is still inside";
  std::thread([&] { b.reset(); }).join();
  ASSERT_EQ(larga.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(larga.get());
  EXPECT_EQ(p.dentro(), 0u);
}

TEST(CancelacionAsio, UnaOperacionAtadaTerminaAlCancelarDesdeOtroHilo) {
  // A timer of an hour bound to the signal ends with operation_aborted when another thread
  // cancels, whether the wait has begun or not yet.
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    comun::Cancelacion c;
    auto f = asio::co_spawn(io, [&]() -> asio::awaitable<boost::system::error_code> {
      comun::CancelacionAsio oye(c, co_await asio::this_coro::executor);
      // A cancel that came first gives the same error as an aborted timer, so both orders end in
      // one result.
      if (oye.cancelada()) co_return asio::error::operation_aborted;
      asio::steady_timer t(io, 1h);
      // as_tuple hands the error back as a value; with plain use_awaitable the abort would be
      // thrown.
      auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(oye.slot(), asio::as_tuple(asio::use_awaitable)));
      co_return ec;
    }, asio::use_future);
    std::thread corre([&] { io.run(); });
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(30 * (i % 5)));
    c.cancelar();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "vuelta " << i;
    corre.join();
    EXPECT_EQ(f.get(), asio::error::operation_aborted);
  }
}
