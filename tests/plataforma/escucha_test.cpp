// The listener that every connection loop shares (POSIX: a duplicate in each loop's poller).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "plataforma/escucha.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

long cambiosVoluntarios(long hilo) {
  std::ifstream f("/proc/self/task/" + std::to_string(hilo) + "/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(l.substr(l.find(':') + 1));
  return -1;
}

}  // namespace

// A new connection wakes one waiting loop, not all of them: the others would only find the
// connection taken. Each idle loop sleeps in its poller; a loop that wakes sleeps again after,
// one voluntary switch. With every loop woken this counts about loops × connections.
TEST(EscuchasPorBucle, UnaConexionDespiertaUnSoloBucle) {
  constexpr int kBucles = 8, kConexiones = 40;
  std::vector<std::unique_ptr<asio::io_context>> contextos;
  std::vector<asio::any_io_executor> ejecutores;
  for (int i = 0; i < kBucles; ++i) {
    contextos.push_back(std::make_unique<asio::io_context>(1));
    ejecutores.push_back(contextos.back()->get_executor());
  }
  asio::io_context principal;
  tcp::acceptor escucha(principal, {asio::ip::address_v4::loopback(), 0});
  auto destino = escucha.local_endpoint();
  auto propios = plataforma::escuchasPorBucle(escucha, ejecutores);
  ASSERT_EQ(propios.size(), static_cast<size_t>(kBucles));
  EXPECT_FALSE(escucha.is_open());

  std::atomic<int> aceptadas{0};
  std::vector<int> porBucle(kBucles, 0);  // each written by its own loop only
  std::function<void(int)> aceptar = [&](int i) {
    propios[i]->async_accept([&, i](boost::system::error_code ec, tcp::socket) {
      if (ec) return;
      ++porBucle[i];
      aceptadas.fetch_add(1);
      aceptar(i);
    });
  };
  std::vector<std::atomic<long>> hilos(kBucles);
  std::vector<std::thread> corren;
  for (int i = 0; i < kBucles; ++i) {
    aceptar(i);
    corren.emplace_back([&, i] {
      hilos[i] = ::syscall(SYS_gettid);
      contextos[i]->run();
    });
  }
  for (auto& h : hilos)
    while (h.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(100ms);  // every loop asleep in its poller

  auto suma = [&] {
    long s = 0;
    for (auto& h : hilos) s += cambiosVoluntarios(h);
    return s;
  };
  long antes = suma();
  asio::io_context cliente;
  for (int n = 1; n <= kConexiones; ++n) {
    tcp::socket s(cliente);
    s.connect(destino);
    auto tope = std::chrono::steady_clock::now() + 5s;
    while (aceptadas.load() < n && std::chrono::steady_clock::now() < tope) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(aceptadas.load(), n);
    std::this_thread::sleep_for(2ms);  // the loop that took it is back asleep
  }
  long despertares = suma() - antes;

  for (int i = 0; i < kBucles; ++i) asio::post(*contextos[i], [&, i] { propios[i]->close(); });
  for (auto& t : corren) t.join();
  EXPECT_GE(despertares, kConexiones);
  EXPECT_LT(despertares, 2 * kConexiones) << "bucles despertados por " << kConexiones << " conexiones";
}
