// The registers' discovery under a flood: random datagrams sent to the responder as fast as the
// system takes them, with the real questions spread evenly among them, each from a socket of its
// own; how many of those questions got their answer.
//   bench_busqueda [datagramas de la avalancha] [preguntas] [vueltas] [emisores]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "busqueda/busqueda.hpp"
#include "comun/bitacora.hpp"
#include "comun/cancelacion.hpp"
#include "comun/escritor.hpp"

namespace asio = boost::asio;

namespace {

// The port stays 0 in the address, so bind lets the system choose a free one on the loopback.
int socketUDP() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in yo{};
  yo.sin_family = AF_INET;
  yo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&yo), sizeof yo);
  return s;
}

// Asks which port the system chose, then closes the socket so that the responder can bind that
// port itself.
unsigned short puertoLibre() {
  int s = socketUDP();
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t avalancha = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const std::size_t preguntas = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const int vueltas = argc > 3 ? std::atoi(argv[3]) : 3;
  // At least one sender, because the flood is divided by this number.
  const int emisores = std::max(1, argc > 4 ? std::atoi(argv[4]) : 4);
  const unsigned short puerto = puertoLibre();
  asio::io_context io;
  comun::Cancelacion senal;
  comun::Bitacora bitacora(std::make_shared<comun::Descarte>());
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  auto fin = asio::co_spawn(io, busqueda::contestarBusquedas(senal, "127.0.0.1:" + std::to_string(puerto), 8080, bitacora),
                            asio::use_future);
  std::thread hilo([&io] { io.run(); });
  // Time for the responder to bind its port: datagrams sent earlier would find nobody listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  destino.sin_port = htons(puerto);
  // Built with the same 8080 given to the responder, since answers are compared byte for byte.
  const std::string esperada = busqueda::respuesta(8080);
  for (int v = 0; v < vueltas; ++v) {
    // One socket per question: its answer waits in that socket until the flood is over, and shows
    // which question was answered.
    std::vector<int> cajas(preguntas);
    for (auto& s : cajas) s = socketUDP();
    // With 100000 datagrams, 4 senders and 100 questions this is 250: the first sender's 25000
    // turns ask at 0, 250, up to 24750. The minimum of 1 keeps the modulo valid in a small flood,
    // where fewer questions go out: 200 datagrams leave 50 turns, so 50 questions.
    const std::size_t cada = std::max<std::size_t>(1, avalancha / emisores / preguntas);
    // Only sender 0 touches this while the threads run, and it is read after the joins, so it
    // needs no lock.
    std::size_t hechas = 0;
    const auto inicio = std::chrono::steady_clock::now();
    // Each sender its share of the flood from a socket of its own; the first one spreads the
    // questions among its datagrams.
    std::vector<std::thread> hilos;
    for (int e = 0; e < emisores; ++e)
      hilos.emplace_back([&, e] {
        const int fuente = socketUDP();
        // Fixed seeds repeat the same flood in every run: sender 2 of round 1 uses 7 + 2 + 100 =
        // 109.
        std::mt19937 azar(static_cast<unsigned>(7 + e + v * 100));
        char basura[64];
        for (std::size_t i = 0; i < avalancha / static_cast<std::size_t>(emisores); ++i) {
          if (e == 0 && i % cada == 0 && hechas < preguntas)
            ::sendto(cajas[hechas++], busqueda::kPregunta.data(), busqueda::kPregunta.size(), 0,
                     reinterpret_cast<sockaddr*>(&destino), sizeof destino);
          // From 1 to 64 bytes, never an empty datagram.
          const std::size_t largo = 1 + azar() % sizeof basura;
          for (std::size_t k = 0; k < largo; ++k) basura[k] = static_cast<char>(azar());
          ::sendto(fuente, basura, largo, 0, reinterpret_cast<sockaddr*>(&destino), sizeof destino);
        }
        ::close(fuente);
      });
    for (auto& h : hilos) h.join();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio).count();
    // Late answers get a second to arrive, outside the time already measured.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::size_t respondidas = 0;
    for (int s : cajas) {
      char buf[256];
      // Does not block, so an unanswered question just fails to count. One read per socket counts
      // a repeated answer once.
      auto n = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == esperada) ++respondidas;
      ::close(s);
    }
    std::printf("respondidas %zu de %zu, entre %zu datagramas al azar de %d emisores en %.0f ms\n", respondidas, hechas, avalancha,
                emisores, ms);
  }
  // The order matters: the responder must end while `io` still runs, or `fin` would never be
  // fulfilled and the wait would hang.
  senal.cancelar();
  fin.wait();
  io.stop();
  hilo.join();
}
