// The registers' discovery over real UDP sockets on a free port.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "busqueda/busqueda.hpp"

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// Binding to port 0 lets the kernel pick the number. The socket closes on return, so the caller
// can bind that port itself.
int puertoUDPLibre() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

// Sends one datagram and returns what comes back within a moment ("" for nothing).
std::string preguntar(int puerto, const std::string& que, udp::endpoint* de = nullptr) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(udp::v4(), 0));
  s.send_to(asio::buffer(que), udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)));
  char buf[256];
  udp::endpoint quien;
  // Stays empty on a timeout or an error, and the caller then gets "".
  std::optional<std::size_t> llego;
  s.async_receive_from(asio::buffer(buf), quien, [&](boost::system::error_code ec, std::size_t n) {
    if (!ec) llego = n;
  });
  // Returns as soon as the answer is handled; only silence costs the full 300 ms.
  io.run_for(300ms);
  if (de && llego) *de = quien;
  return llego ? std::string(buf, *llego) : "";
}

// Runs contestarBusquedas on a thread of its own and keeps its log in memory. Read the log after
// parar(), when that thread has been joined and can no longer write.
struct Responder {
  asio::io_context io;
  comun::Cancelacion senal;
  std::shared_ptr<comun::Memoria> log = std::make_shared<comun::Memoria>();
  comun::Bitacora bitacora{log};
  std::future<void> fin;
  std::thread hilo;

  Responder(std::string direccion, int puertoWeb) {
    // Spawned before the thread starts: run() returns at once on an io_context without work.
    fin = asio::co_spawn(io, busqueda::contestarBusquedas(senal, direccion, puertoWeb, bitacora), asio::use_future);
    hilo = std::thread([this] { io.run(); });
    // Time to bind the port, since a datagram sent before that would be lost.
    std::this_thread::sleep_for(100ms);
  }
  void parar() {
    // Posted so that the cancellation runs on the loop's own thread, beside the coroutine. If the
    // coroutine has already ended and run() has returned, join() does not wait for it.
    asio::post(io, [this] { senal.cancelar(); });
    if (hilo.joinable()) hilo.join();
    // Rethrows whatever the coroutine threw. A future gives its result once, so parar() must not
    // run twice.
    fin.get();
  }
  ~Responder() {
    // Covers a test that leaves early: destroying a joinable thread would end the process.
    if (hilo.joinable()) parar();
  }
};

}  // namespace

TEST(Busqueda, ContestaSoloLaPreguntaExacta) {
  EXPECT_EQ(busqueda::respuesta(8080), R"({"programa":"punto-de-venta","puerto":8080})");
  EXPECT_EQ(busqueda::respuesta(8080).size(), 43u);

  int puerto = puertoUDPLibre();
  Responder r(":" + std::to_string(puerto), 8181);
  udp::endpoint de;
  EXPECT_EQ(preguntar(puerto, "punto-de-venta?", &de), R"({"programa":"punto-de-venta","puerto":8181})");
  EXPECT_EQ(de.port(), puerto) << "the answer comes from the discovery port";
  // Near misses around the 15-byte question. The last is the exact question plus 100 spaces, 115
  // bytes, so comparing only a prefix would wrongly answer it.
  for (std::string otra : std::vector<std::string>{"punto-de-venta?\n", "PUNTO-DE-VENTA?", "punto-de-venta", "punto-de-venta??", "",
                           std::string(64, 'x'), "punto-de-venta?" + std::string(100, ' ')})
    EXPECT_EQ(preguntar(puerto, otra), "") << "[" << otra << "]";
  // Still answering after the noise.
  EXPECT_EQ(preguntar(puerto, "punto-de-venta?"), busqueda::respuesta(8181));
  r.parar();
  EXPECT_EQ(preguntar(puerto, "punto-de-venta?"), "");
  EXPECT_EQ(r.log->texto(), "");
  // The port is free again.
  asio::io_context io;
  boost::system::error_code ec;
  udp::socket s(io);
  s.open(udp::v4(), ec);
  // r is still in scope, so the bind succeeds only if stopping, not destruction, closed the
  // responder's socket.
  s.bind(udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(puerto)), ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Busqueda, PreguntasQueLleganJuntasEntreRuidoTienenCadaUnaSuRespuesta) {
  // Many registers at once, among junk, all waiting in the socket together: each one asking
  // gets its answer, the junk none. The responder's loop is held while they are sent, so that
  // they do wait together whatever the machine's load; 200 datagrams fit in a socket's default
  // buffer (256 of these here), so the kernel drops none of them.
  int puerto = puertoUDPLibre();
  Responder r(":" + std::to_string(puerto), 8181);
  std::promise<void> suelta;
  std::promise<void> detenido;
  asio::post(r.io, [&] {
    detenido.set_value();
    suelta.get_future().wait();
  });
  // Until the loop is known to be blocked, early datagrams could be answered one at a time.
  detenido.get_future().wait();
  asio::io_context io;
  const udp::endpoint destino(asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto));
  std::vector<std::unique_ptr<udp::socket>> cajas;
  udp::socket ruido(io, udp::endpoint(udp::v4(), 0));
  for (int i = 0; i < 40; ++i) {
    // Sizes 1, 6, 11 and 16, around the question's 15. With the question that makes 5 datagrams a
    // round, 200 in 40 rounds.
    for (int k = 0; k < 4; ++k) ruido.send_to(asio::buffer(std::string(static_cast<std::size_t>(1 + 5 * k), 'r')), destino);
    cajas.push_back(std::make_unique<udp::socket>(io, udp::endpoint(udp::v4(), 0)));
    cajas.back()->send_to(asio::buffer(std::string(busqueda::kPregunta)), destino);
  }
  suelta.set_value();
  int contestadas = 0;
  char buf[256];
  for (auto& c : cajas) {
    udp::endpoint de;
    c->async_receive_from(asio::buffer(buf), de, [&](boost::system::error_code ec, std::size_t n) {
      if (!ec && std::string(buf, n) == busqueda::respuesta(8181)) ++contestadas;
    });
  }
  io.run_for(1s);
  EXPECT_EQ(contestadas, 40);
  // With nothing queued, the read returns would_block instead of hanging. All the junk left from
  // this one socket, so a single read checks for an answer to any of it.
  ruido.non_blocking(true);
  boost::system::error_code ec;
  udp::endpoint de;
  ruido.receive_from(asio::buffer(buf), de, 0, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "no answer to junk";
}

TEST(Busqueda, PuertoOcupado) {
  asio::io_context io;
  // Held open for the whole test, so the responder cannot bind the same port.
  udp::socket ocupa(io, udp::endpoint(asio::ip::address_v4::any(), 0));
  int puerto = ocupa.local_endpoint().port();
  Responder r(":" + std::to_string(puerto), 8080);
  r.parar();
  EXPECT_NE(r.log->texto().find("Las cajas no podrán encontrar solas este servidor (:" + std::to_string(puerto) + "): "),
            std::string::npos)
      << r.log->texto();
  const std::string log = r.log->texto();
  // One newline means the failure is logged once, not repeated by retries.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}
