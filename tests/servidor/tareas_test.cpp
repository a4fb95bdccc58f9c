// The scheduler's and the nightly backup's clocks, and the scheduler's runs with a real child.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comun/rutas_fs.hpp"
#include "servidor/servidor.hpp"
#include "apoyo/temporal.hpp"
#include "apoyo/vivo.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Reloj = std::chrono::system_clock;

namespace {

// A local date and time.
Reloj::time_point local(int dia, int hora, int minuto, int segundo) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = dia;
  t.tm_hour = hora;
  t.tm_min = minuto;
  t.tm_sec = segundo;
  t.tm_isdst = -1;
  return Reloj::from_time_t(std::mktime(&t));
}

}  // namespace

TEST(Programador, ElMinutoSiguiente) {
  struct Caso {
    Reloj::time_point ahora, esperado;
  } casos[] = {
      {local(10, 10, 15, 40), local(10, 10, 16, 0)},  // started in the middle of a minute
      {local(10, 10, 16, 0), local(10, 10, 17, 0)},   // on the minute: the next one
      {local(10, 10, 17, 30), local(10, 10, 18, 0)},  // a 90 s run from 10:16 skips 10:17
      {local(10, 10, 19, 0) + 1ms, local(10, 10, 20, 0)},
      {local(10, 23, 59, 59), local(11, 0, 0, 0)},
  };
  for (const auto& c : casos) EXPECT_EQ(servidor::proximoMinuto(c.ahora), c.esperado);
}

TEST(RespaldoDiario, LasDosYMedia) {
  struct Caso {
    Reloj::time_point ahora, esperado;
  } casos[] = {
      {local(10, 2, 29, 0), local(10, 2, 30, 0)},
      {local(10, 2, 30, 0), local(11, 2, 30, 0)},  // exactly then: tomorrow
      {local(10, 2, 30, 1), local(11, 2, 30, 0)},
      {local(10, 0, 0, 0), local(10, 2, 30, 0)},
      {local(31, 23, 0, 0), local(32, 2, 30, 0)},  // across the end of the month
  };
  for (const auto& c : casos) EXPECT_EQ(servidor::proximoRespaldo(c.ahora), c.esperado);
}

namespace {

struct Tareas {
  CarpetaTemporal t;
  servidor::Servidor s;
  std::shared_ptr<comun::Memoria> log = std::make_shared<comun::Memoria>();
  asio::io_context io;
  comun::Cancelacion senal;
  std::vector<std::int64_t> pids;

  Tareas(std::string milisegundos) {
    s.r.Logs = t / "logs";
    s.bitacora = std::make_shared<comun::Bitacora>(log);
    s.fijos.periodoTareas = 1s;
    s.fijos.limiteTareas = 1500ms;
    s.fijos.comandoTareas = [milisegundos] { return plataforma::Comando{AYUDANTE, {"dormir", milisegundos}, "", {}, 0}; };
    s.alArrancar = [this](const plataforma::Hijo& h) { pids.push_back(h.pid()); };
  }
  void correr(std::chrono::milliseconds cuanto) {
    auto f = asio::co_spawn(io, s.programador(senal), asio::use_future);
    std::thread parar([&] {
      std::this_thread::sleep_for(cuanto);
      asio::post(io, [&] { senal.cancelar(); });
    });
    io.run();
    parar.join();
    f.get();
  }
};

}  // namespace

TEST(Programador, UnaCorridaPorPeriodoYCortaLaQueSeCuelga) {
  Tareas rapida("100");
  rapida.correr(3500ms);
  EXPECT_GE(rapida.pids.size(), 2u);
  EXPECT_LE(rapida.pids.size(), 4u);
  EXPECT_EQ(rapida.log->texto(), "");

  // Hangs: cut after the limit and said so; the next run waits for the next whole period.
  Tareas colgada("60000");
  colgada.correr(4500ms);
  EXPECT_NE(colgada.log->texto().find("Las tareas tardaron más de 3 minutos: se cortaron"), std::string::npos);
  ASSERT_GE(colgada.pids.size(), 2u);
  // Stopped while one runs: that run is killed before the task ends.
  for (auto pid : colgada.pids) EXPECT_FALSE(procesoVivo(pid)) << pid;
}

TEST(Programador, UnaTareaQueNoArranca) {
  Tareas t("0");
  t.s.fijos.comandoTareas = [] { return plataforma::Comando{"/no/existe/php", {}, "", {}, 0}; };
  t.correr(1500ms);
  EXPECT_NE(t.log->texto().find("Las tareas no arrancaron: "), std::string::npos) << t.log->texto();
}

// A wall clock that runs at half the steady clock's pace: the first sleep ends with the wall
// clock short of the time, and the wait goes on until it gets there (woken early, a minute's
// tasks would run as the minute before and a backup would carry the earlier minute's name).
TEST(Programador, DuermeHastaQueElRelojDeParedLlega) {
  // A wall clock that runs at half the speed of the steady one.
  struct ParedLenta final : comun::Reloj {
    std::chrono::steady_clock::time_point inicio = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point base = std::chrono::system_clock::now();
    mutable int lecturas = 0;
    std::chrono::steady_clock::time_point ahora() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point fecha() const override {
      ++lecturas;
      return base + std::chrono::duration_cast<std::chrono::system_clock::duration>((std::chrono::steady_clock::now() - inicio) / 2);
    }
    asio::awaitable<bool> dormir(comun::Cancelacion c, std::chrono::steady_clock::duration d) const override {
      co_return co_await comun::dormir(std::move(c), d);
    }
  } pared;
  asio::io_context io;
  comun::Cancelacion senal;
  std::chrono::system_clock::time_point cuando = pared.base + 100ms;
  auto f = asio::co_spawn(io, servidor::dormirHasta(senal, cuando, pared), asio::use_future);
  io.run();
  EXPECT_TRUE(f.get());
  EXPECT_GE(pared.fecha(), cuando);
  EXPECT_GE(pared.lecturas, 3);  // read, slept, found short, slept again

  // The stop ends the wait at once and says so.
  io.restart();
  auto lejos = asio::co_spawn(io, servidor::dormirHasta(senal, Reloj::now() + 1h), asio::use_future);
  asio::post(io, [&] { senal.cancelar(); });
  auto antes = std::chrono::steady_clock::now();
  io.run();
  EXPECT_FALSE(lejos.get());
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 5s);
}
