#include "web/hilos.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Which thread runs each loop now: the kernel's id (a new thread may get an old one's
// std::thread::id, which is where its stack lies, and the stacks are reused).
std::vector<pid_t> quienCorre(web::HilosDeConexiones& h) {
  std::vector<pid_t> r;
  for (auto& ex : h.ejecutores()) {
    std::promise<pid_t> p;
    auto f = p.get_future();
    asio::post(ex, [&p] { p.set_value(::gettid()); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    r.push_back(f.get());
  }
  return r;
}

bool esperarRenovaciones(web::HilosDeConexiones& h, std::size_t n) {
  for (int i = 0; i < 1000 && h.renovaciones() < n; ++i) std::this_thread::sleep_for(10ms);
  return h.renovaciones() >= n;
}

}  // namespace

// Each loop moves to a new thread, and what it had pending (here a timer armed before) still
// runs there.
TEST(HilosDeConexiones, RenovarPasaCadaBucleAOtroHiloSinPerderSuTrabajo) {
  web::HilosDeConexiones h(4);
  auto antes = quienCorre(h);
  std::vector<std::unique_ptr<asio::steady_timer>> relojes;
  std::vector<std::promise<pid_t>> disparos(4);
  for (std::size_t i = 0; i < 4; ++i) {
    relojes.push_back(std::make_unique<asio::steady_timer>(h.ejecutores()[i], 300ms));
    relojes.back()->async_wait([&disparos, i](boost::system::error_code ec) {
      if (!ec) disparos[i].set_value(::gettid());
    });
  }
  h.renovar();
  ASSERT_TRUE(esperarRenovaciones(h, 1));
  auto despues = quienCorre(h);
  std::set<pid_t> viejos(antes.begin(), antes.end());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(viejos.count(despues[i]), 0u) << "loop " << i << " still on its old thread";
    auto f = disparos[i].get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "loop " << i << " lost its timer";
    EXPECT_EQ(f.get(), despues[i]);
  }
  // Another renewal once the first has ended; both counted.
  h.renovar();
  ASSERT_TRUE(esperarRenovaciones(h, 2));
}

// A renewal asked for over and over, from the loops themselves, while the loops are ended:
// neither waits for the other, and nothing runs once terminar has returned.
TEST(HilosDeConexiones, RenovarDesdeLosBuclesMientrasTerminan) {
  for (int vuelta = 0; vuelta < 20; ++vuelta) {
    web::HilosDeConexiones h(3);
    for (auto& ex : h.ejecutores())
      for (int i = 0; i < 5; ++i) asio::post(ex, [&h] { h.renovar(); });
    if (vuelta % 2) std::this_thread::sleep_for(1ms);
    h.terminar();
    auto n = h.renovaciones();
    h.renovar();  // after terminar: nothing
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.renovaciones(), n);
  }
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// glibc keeps blocks that a thread freed in a cache of that thread, counted as in use until
// the thread ends, and scattered over the heap they keep its pages. A renewal gives them back.
TEST(HilosDeConexiones, RenovarDevuelveLoQueCadaHiloGuardaba) {
  web::HilosDeConexiones h(4);
  auto llenar = [] {
    std::vector<void*> v;
    for (std::size_t t = 32; t <= 1024; t += 16)
      for (int i = 0; i < 7; ++i) v.push_back(std::malloc(t));
    for (void* p : v) std::free(p);
  };
  for (auto& ex : h.ejecutores()) {
    std::promise<void> p;
    asio::post(ex, [&] {
      llenar();
      p.set_value();
    });
    p.get_future().wait();
  }
  auto enUso = [] { return ::mallinfo2().uordblks; };
  auto antes = enUso();
  h.renovar();
  ASSERT_TRUE(esperarRenovaciones(h, 1));
  auto despues = enUso();
  // Each thread's cache held about 7 × 62 blocks of 32 to 1024 bytes: some 200 KB.
  EXPECT_GT(antes, despues + 4 * 100'000) << "in use before " << antes << ", after " << despues;
}
#endif
