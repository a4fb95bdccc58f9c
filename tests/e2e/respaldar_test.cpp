// `moskela respaldar` as a shop's administrator runs it, with the database stopped and running.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "apoyo/instalacion.hpp"
#include "apoyo/corrida.hpp"
#include "plataforma/red.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the backup command from a copy of the built program placed inside a temporary installation,
// then checks its exit code, its exact text and what it leaves on the database port. Each test
// prepares just the state its case needs, such as saved settings, a created database or a busy
// port, before calling respaldar(). The fixture's base folder must exist before the copy, which
// its base class ensures by being constructed first.
struct InstalacionConPrograma : InstalacionDePrueba {
  fs::path programa = base / "programa" / "moskela";
  InstalacionConPrograma() { fs::copy_file(MOSKELA, programa); }
  Corrida respaldar() { return correrPrograma(programa.string(), {"respaldar"}, t.fs()); }
};

}  // namespace

TEST(Respaldar, ConLaBaseApagadaYPrendida) {
  InstalacionConPrograma inst;
  inst.guardarConfiguracion();
  auto creada = inst.b.Inicializar();
  ASSERT_TRUE(creada) << creada.error().mensaje();
  // regex_match must cover the whole output, so one extra line fails the test;
  // pos-2031-04-05-1630.sql.gz would fit.
  std::regex forma("Respaldo: " + inst.b.r.Respaldos + "/pos-\\d{4}-\\d\\d-\\d\\d-\\d{4}\\.sql\\.gz\n");

  auto apagada = inst.respaldar();
  EXPECT_EQ(apagada.codigo, 0) << apagada.error;
  EXPECT_TRUE(std::regex_match(apagada.salida, forma)) << apagada.salida;
  EXPECT_TRUE(plataforma::puertoLibre(inst.b.c.PuertoBase)) << "its own database is shut down again";

  // Declared after inst, so it is destroyed first, while the installation still exists.
  ServidorDePrueba servidor(inst.b);
  ASSERT_TRUE(servidor.esperar());
  auto prendida = inst.respaldar();
  EXPECT_EQ(prendida.codigo, 0) << prendida.error;
  EXPECT_TRUE(std::regex_match(prendida.salida, forma)) << prendida.salida;
  EXPECT_TRUE(inst.sql("SELECT 1")) << "the running database is left running";
}

TEST(Respaldar, SinInstalacion) {
  InstalacionConPrograma inst;
  auto r = inst.respaldar();
  EXPECT_EQ(r.codigo, 1);
  EXPECT_EQ(r.error, "Error: falta " + inst.b.r.Secretos + ": corre primero la instalación\n");
}

TEST(Respaldar, OtroProgramaCalladoEnElPuerto) {
  // Another program holds the database port: it takes every connection and says nothing. The
  // command gives its answer after about five seconds, not when that program lets go.
  InstalacionConPrograma inst;
  inst.guardarConfiguracion();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor otro(io, {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(inst.b.c.PuertoBase)});
  // Keeps accepted sockets open: destroying one would close it, and the client would see a hang-up
  // instead of silence.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> tomadas;
  std::function<void()> aceptar = [&] {
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io);
    auto* p = s.get();
    tomadas.push_back(std::move(s));
    otro.async_accept(*p, [&](boost::system::error_code ec) {
      if (!ec) aceptar();
    });
  };
  // Queued before the thread starts, because run() returns at once when it has no work.
  aceptar();
  std::thread hilo([&] { io.run(); });
  auto inicio = std::chrono::steady_clock::now();
  auto r = inst.respaldar();
  auto tardo = std::chrono::steady_clock::now() - inicio;
  // Posted so the acceptor is touched only by the thread running io; the pending accept then
  // fails, nothing re-arms it and run() ends.
  boost::asio::post(io, [&] { otro.close(); });
  hilo.join();
  EXPECT_EQ(r.codigo, 1);
  EXPECT_EQ(r.error, "Error: el puerto " + std::to_string(inst.b.c.PuertoBase) + " lo usa otro programa\n");
  EXPECT_GE(tardo, std::chrono::seconds(4));
  EXPECT_LT(tardo, std::chrono::seconds(8));
  // One socket waits before anyone connects, so a single accepted connection makes the size 2.
  EXPECT_GE(tomadas.size(), 2u) << "the client did reach the other program";
}
