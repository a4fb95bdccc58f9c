// The listener that every connection loop shares (POSIX: a duplicate in each loop's poller).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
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

// Loops that each accept on their copy of one listener, as the web front runs them; `ceder`
// moves a loop to the end of the line after each connection it took.
struct Bucles {
  static constexpr int kBucles = 8;
  std::vector<std::unique_ptr<asio::io_context>> contextos;
  asio::io_context principal;
  tcp::acceptor escucha{principal, {asio::ip::address_v4::loopback(), 0}};
  tcp::endpoint destino = escucha.local_endpoint();
  std::vector<std::shared_ptr<tcp::acceptor>> propios;
  std::atomic<int> aceptadas{0};
  std::vector<int> porBucle = std::vector<int>(kBucles, 0);  // each written by its own loop only
  std::vector<std::atomic<long>> hilos = std::vector<std::atomic<long>>(kBucles);
  std::vector<std::thread> corren;
  bool ceder;

  explicit Bucles(bool ceder) : ceder(ceder) {
    std::vector<asio::any_io_executor> ejecutores;
    for (int i = 0; i < kBucles; ++i) {
      contextos.push_back(std::make_unique<asio::io_context>(1));
      ejecutores.push_back(contextos.back()->get_executor());
    }
    propios = plataforma::escuchasPorBucle(escucha, ejecutores);
    if (propios.size() != static_cast<size_t>(kBucles)) return;
    for (int i = 0; i < kBucles; ++i) {
      aceptar(i);
      corren.emplace_back([this, i] {
        hilos[i] = ::syscall(SYS_gettid);
        contextos[i]->run();
      });
    }
    for (auto& h : hilos)
      while (h.load() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(100ms);  // every loop asleep in its poller
  }
  ~Bucles() {
    for (int i = 0; i < static_cast<int>(propios.size()); ++i) asio::post(*contextos[i], [this, i] { propios[i]->close(); });
    for (auto& t : corren) t.join();
  }
  void aceptar(int i) {
    propios[i]->async_accept([this, i](boost::system::error_code ec, tcp::socket) {
      if (ec) return;
      ++porBucle[i];
      if (ceder) plataforma::cederEscucha(*propios[i]);
      aceptadas.fetch_add(1);
      aceptar(i);
    });
  }
  // Connections one after another, each taken before the next comes.
  void conectar(int cuantas) {
    asio::io_context cliente;
    for (int n = aceptadas.load() + 1, fin = n + cuantas; n < fin; ++n) {
      tcp::socket s(cliente);
      s.connect(destino);
      auto tope = std::chrono::steady_clock::now() + 5s;
      while (aceptadas.load() < n && std::chrono::steady_clock::now() < tope) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(aceptadas.load(), n);
      std::this_thread::sleep_for(2ms);  // the loop that took it is back asleep
    }
  }
  long despertares() {
    long s = 0;
    for (auto& h : hilos) s += cambiosVoluntarios(h);
    return s;
  }
};

// A new connection wakes one waiting loop, not all of them: the others would only find the
// connection taken. Each idle loop sleeps in its poller; a loop that wakes sleeps again after,
// one voluntary switch. With every loop woken this counts about loops × connections.
TEST(EscuchasPorBucle, UnaConexionDespiertaUnSoloBucle) {
  constexpr int kConexiones = 40;
  Bucles b(false);
  ASSERT_EQ(b.propios.size(), static_cast<size_t>(Bucles::kBucles));
  EXPECT_FALSE(b.escucha.is_open());
  long antes = b.despertares();
  b.conectar(kConexiones);
  long despertares = b.despertares() - antes;
  EXPECT_GE(despertares, kConexiones);
  EXPECT_LT(despertares, 2 * kConexiones) << "bucles despertados por " << kConexiones << " conexiones";
}

// The kernel wakes the first loop in line that sleeps, so without moving to the end of the
// line the first loop takes every connection of a quiet hour; with it, they go round.
TEST(EscuchasPorBucle, CederRepartelasConexiones) {
  Bucles b(true);
  ASSERT_EQ(b.propios.size(), static_cast<size_t>(Bucles::kBucles));
  b.conectar(4 * Bucles::kBucles);
  for (int i = 0; i < Bucles::kBucles; ++i) EXPECT_GE(b.porBucle[i], 2) << "bucle " << i;
}

TEST(EscuchasPorBucle, CadaCopiaQuedaExclusivaEnElPollerDeSuBucle) {
  // What the listeners' sharing relies on, read back from the kernel (/proc/self/fdinfo of every
  // epoll descriptor): each loop's copy of the listener is registered in a poller with
  // EPOLLEXCLUSIVE. Should a Boost upgrade change the reactor's members this reaches, the flag
  // is gone and this fails.
  Bucles b(false);
  ASSERT_EQ(b.propios.size(), static_cast<size_t>(Bucles::kBucles));
  constexpr unsigned long kExclusivo = 1ul << 28;  // EPOLLEXCLUSIVE
  std::map<int, unsigned long> eventos;  // listener copy -> its events in some poller
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream f(e.path());
    std::string l;
    while (std::getline(f, l)) {
      int fd;
      unsigned long ev;
      if (std::sscanf(l.c_str(), "tfd: %d events: %lx", &fd, &ev) == 2) eventos[fd] |= ev;
    }
  }
  for (const auto& p : b.propios) {
    ASSERT_TRUE(eventos.count(p->native_handle())) << "registered in its loop's poller";
    EXPECT_NE(eventos[p->native_handle()] & kExclusivo, 0u) << std::hex << eventos[p->native_handle()];
  }
}
