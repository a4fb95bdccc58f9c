// The run sequence when the database never answers: in the process, with a stand-in for
// mariadbd that starts and never listens.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "apoyo/instalacion.hpp"
#include "apoyo/vivo.hpp"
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

// A server of a whole installation with one PHP worker, on free ports, its log in memory.
servidor::Servidor unServidor(InstalacionDePrueba& inst, std::shared_ptr<comun::Memoria> log) {
  servidor::Servidor s;
  inst.b.c.PuertoWeb = puertoLibreCualquiera();
  inst.b.c.Trabajadores = 1;
  s.r = inst.b.r;
  s.c = inst.b.c;
  s.s = inst.b.s;
  s.bitacora = std::make_shared<comun::Bitacora>(std::move(log));
  s.fijos.primerTrabajador = puertoLibreCualquiera();
  s.fijos.busquedas = "127.0.0.1:" + std::to_string(puertoLibreCualquiera());
  return s;
}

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

TEST(Correr, ParadaDuranteUnRespaldoLoDejaCompleto) {
  // The nightly backup starts (its dump slowed down by a stand-in that waits three seconds
  // before the real mariadb-dump) and the server is stopped at that moment: the stop waits for
  // the backup before it stops the database, so the backup is whole.
  InstalacionDePrueba inst;
  auto creada = inst.b.Inicializar();
  ASSERT_TRUE(creada) << creada.error().mensaje();
  fs::path bin = inst.base / "programa" / "mariadb" / "bin";
  fs::path empezo = inst.t.fs() / "dump-empezo";
  fs::remove(bin / "mariadb-dump");
  std::ofstream(bin / "mariadb-dump") << "#!/bin/sh\ntouch '" << empezo.string() << "'\nsleep 3\nexec /usr/bin/mariadb-dump \"$@\"\n";
  fs::permissions(bin / "mariadb-dump", fs::perms::owner_all);
  auto log = std::make_shared<comun::Memoria>();
  servidor::Servidor s = unServidor(inst, log);
  s.fijos.relojRespaldo = [](std::chrono::system_clock::time_point t) { return t + 1s; };
  std::vector<std::string> pasos;
  std::mutex mu;
  s.fijos.marca = [&](const char* p) {
    std::lock_guard l(mu);
    pasos.push_back(p);
  };

  asio::io_context io;
  comun::Cancelacion senal;
  auto f = asio::co_spawn(io, s.Correr(senal), asio::use_future);
  std::thread parar([&] {
    for (int i = 0; i < 1200 && !fs::exists(empezo); ++i) std::this_thread::sleep_for(50ms);
    senal.cancelar();
  });
  std::thread otro([&] { io.run(); });
  io.run();
  otro.join();
  parar.join();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().mensaje() << "\n" << log->texto();
  ASSERT_TRUE(fs::exists(empezo)) << log->texto();
  std::vector<fs::path> respaldos;
  for (const auto& e : fs::directory_iterator(inst.b.r.Respaldos)) respaldos.push_back(e.path());
  ASSERT_EQ(respaldos.size(), 1u) << log->texto();
  EXPECT_EQ(respaldos[0].filename().string().rfind("pos-", 0), 0u);
  auto salida = std::make_shared<comun::Memoria>();
  auto fin = plataforma::ejecutar({"/bin/sh", {"-c", "gzip -dc '" + respaldos[0].string() + "' | tail -n 1"}, "", {}, 0}, salida);
  ASSERT_TRUE(fin && fin->bien());
  EXPECT_NE(salida->texto().find("Dump completed"), std::string::npos) << salida->texto();
  EXPECT_NE(log->texto().find("Respaldo: " + respaldos[0].string()), std::string::npos) << log->texto();
  // The steps of the stop, in their order.
  std::vector<std::string> esperados = {"web cerrada", "tareas terminadas", "procesos detenidos", "detenido"};
  std::vector<std::string> vistos;
  for (const auto& p : pasos)
    if (std::find(esperados.begin(), esperados.end(), p) != esperados.end()) vistos.push_back(p);
  EXPECT_EQ(vistos, esperados);
}

TEST(Correr, CtrlCMientrasLaBaseCallaTerminaEnseguida) {
  // A stand-in for mariadbd that takes connections on the database port and never greets
  // anyone: the wait for it hears the stop at once, even in the middle of a probe.
  SinBase t;
  fs::path mariadbd = t.inst.base / "programa" / "mariadb" / "bin" / "mariadbd";
  std::ofstream(mariadbd) << "#!/bin/sh\nexec php -r '$s = stream_socket_server(\"tcp://127.0.0.1:" << t.s.c.PuertoBase
                          << "\"); $c = []; while ($x = stream_socket_accept($s, -1)) { $c[] = $x; }'\n";
  ASSERT_TRUE(t.inst.b.escribirConfiguracion());  // the client's connection file, so that it does reach the stand-in
  t.s.fijos.esperaBase = 60s;
  auto inicio = std::chrono::steady_clock::now();
  auto r = t.correr(comun::Cancelacion(), 2500ms);
  auto tardo = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "se canceló la espera");
  // The stop came at 2.5 s; then the orderly shutdown is tried once (the administrative client
  // gives up on a silent server after its 5 s connect time-out) before the kill.
  EXPECT_LT(tardo, 11s);
  t.nadaQuedo();
}

TEST(Correr, UnaPeticionEnCursoAlPararTieneRespuestaAunqueSuTrabajadorTermine) {
  // A stop while a request is still arriving (its header read, its body not yet sent), and the
  // only PHP worker killed during the drain: its supervision must still bring it back, since
  // the work that the web uses ends only after the web has shut down. The request then gets
  // PHP's answer, not 502.
  InstalacionDePrueba inst;
  auto creada = inst.b.Inicializar();
  ASSERT_TRUE(creada) << creada.error().mensaje();
  fs::path publico = fs::path(inst.b.r.App) / "public";
  fs::create_directories(publico);
  std::ofstream(publico / "index.php") << "<?php echo 'recibido ' . file_get_contents('php://input');\n";
  fs::path php = inst.base / "programa" / "php";
  fs::create_directories(php);
  fs::create_symlink("/usr/bin/php-cgi", php / "php-cgi");
  fs::create_symlink("/usr/bin/php", php / "php");
  auto log = std::make_shared<comun::Memoria>();
  servidor::Servidor s = unServidor(inst, log);
  s.fijos.cierreWeb = 20s;
  std::mutex mu;
  std::vector<std::int64_t> pids;
  bool listo = false;
  s.alArrancar = [&](const plataforma::Hijo& h) {
    std::lock_guard l(mu);
    pids.push_back(h.pid());
  };
  s.fijos.marca = [&](const char* p) {
    std::lock_guard l(mu);
    if (std::string_view(p) == "listo") listo = true;
  };

  asio::io_context io;
  comun::Cancelacion senal;
  auto f = asio::co_spawn(io, s.Correr(senal), asio::use_future);
  std::string respuesta;
  std::thread cliente([&] {
    for (int i = 0; i < 1200; ++i) {
      {
        std::lock_guard l(mu);
        if (listo) break;
      }
      std::this_thread::sleep_for(50ms);
    }
    asio::io_context cio;
    asio::ip::tcp::socket c(cio);
    boost::system::error_code ec;
    c.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(s.c.PuertoWeb)}, ec);
    if (ec) {
      senal.cancelar();
      return;
    }
    std::string cabecera = "POST /api/prueba HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\n";
    asio::write(c, asio::buffer(cabecera), ec);
    std::this_thread::sleep_for(300ms);  // the header is read: the request is in progress
    senal.cancelar();
    std::int64_t php = 0;
    {
      std::lock_guard l(mu);
      if (pids.size() >= 2) php = pids[1];  // the database first, then the worker
    }
    if (php > 0) ::kill(static_cast<pid_t>(php), SIGKILL);
    // Its supervisor waits a second after a crash before it starts it again.
    std::this_thread::sleep_for(3s);
    asio::write(c, asio::buffer(std::string("hola")), ec);
    char buf[4096];
    for (;;) {
      auto n = c.read_some(asio::buffer(buf), ec);
      respuesta.append(buf, n);
      if (ec) break;
    }
  });
  std::thread otro([&] { io.run(); });
  io.run();
  otro.join();
  cliente.join();
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().mensaje() << "\n" << log->texto();
  {
    std::lock_guard l(mu);
    ASSERT_GE(pids.size(), 3u) << "the worker was started again during the drain\n" << log->texto();
  }
  EXPECT_EQ(respuesta.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << respuesta << "\n" << log->texto();
  EXPECT_NE(respuesta.find("recibido hola"), std::string::npos) << respuesta;
}
