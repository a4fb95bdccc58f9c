// The run sequence when the database never answers: in the process, with a stand-in for
// mariadbd that starts and never listens.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "../base/instalacion.hpp"
#include "../plataforma/vivo.hpp"
#include "plataforma/red.hpp"
#include "servidor/servidor.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct SinBase {
  InstalacionDePrueba inst;
  servidor::Servidor s;
  std::shared_ptr<comun::Memoria> log = std::make_shared<comun::Memoria>();
  std::vector<std::int64_t> pids;

  SinBase() {
    fs::path mariadbd = inst.base / "programa" / "mariadb" / "bin" / "mariadbd";
    fs::remove(mariadbd);
    std::ofstream(mariadbd) << "#!/bin/sh\nexec sleep 300\n";
    fs::permissions(mariadbd, fs::perms::owner_all);
    fs::create_directories(fs::path(inst.b.r.DatosBase) / "mysql");
    inst.b.c.PuertoWeb = puertoLibreCualquiera();
    s.r = inst.b.r;
    s.c = inst.b.c;
    s.s = inst.b.s;
    s.bitacora = std::make_shared<comun::Bitacora>(log);
    s.alArrancar = [this](const plataforma::Hijo& h) { pids.push_back(h.pid()); };
    s.fijos.esperaBase = 3s;
    s.fijos.detener = 2s;
  }

  comun::Resultado<void> correr(comun::Cancelacion senal, std::chrono::milliseconds cancelarTras) {
    asio::io_context io;
    auto f = asio::co_spawn(io, s.Correr(senal), asio::use_future);
    asio::steady_timer reloj(io, cancelarTras);
    reloj.async_wait([&](boost::system::error_code ec) {
      if (!ec) senal.cancelar();
    });
    std::thread vigia([&] {
      f.wait();
      asio::post(io, [&] { reloj.cancel(); });
    });
    io.run();
    vigia.join();
    return f.get();
  }

  void nadaQuedo() {
    std::string t = log->texto();
    EXPECT_NE(t.find("Arrancando (web en el puerto"), std::string::npos) << t;
    EXPECT_EQ(t.find("Listo"), std::string::npos) << t;
    ASSERT_EQ(pids.size(), 1u) << "the database only: no PHP worker";
    EXPECT_FALSE(procesoVivo(pids[0])) << "the database was stopped";
    EXPECT_TRUE(plataforma::webLibre(s.c.PuertoWeb));
    for (int p = 9101; p <= 9104; ++p) EXPECT_TRUE(plataforma::puertoLibre(p)) << p;
  }
};

}  // namespace

TEST(Correr, LaBaseNuncaContesta) {
  SinBase t;
  auto r = t.correr(comun::Cancelacion(), 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje().rfind("la base no contestó en 3s: ", 0), 0u) << r.error().mensaje();
  t.nadaQuedo();
}

TEST(Correr, CanceladoMientrasEsperaLaBase) {
  SinBase t;
  t.s.fijos.esperaBase = 60s;
  auto r = t.correr(comun::Cancelacion(), 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "se canceló la espera");
  t.nadaQuedo();
}
