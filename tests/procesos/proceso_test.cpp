/*
 * Checks how a supervised process is restarted after it ends and how it is stopped, mostly with
 * real children of a small helper program. The restart tests replace the clock, so the delays
 * between starts are collected in a list instead of being waited for, and the list is compared
 * with the expected one. The stop tests run in real time on several threads, because there the
 * supervision loop and the stop work on the same child at once. In both, the verdict comes from
 * the log kept in memory, the counted starts and the child's pid, read once the coroutines have
 * finished.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comun/rutas_fs.hpp"
#include "procesos/proceso.hpp"
#include "apoyo/temporal.hpp"
#include "apoyo/vivo.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Duracion = std::chrono::steady_clock::duration;

namespace {

plataforma::Comando ayudante(std::vector<std::string> args) { return plataforma::Comando{AYUDANTE, std::move(args), "", {}, 0}; }

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
int cuenta(const std::string& texto, const std::string& trozo) {
  int n = 0;
  for (auto p = texto.find(trozo); p != std::string::npos; p = texto.find(trozo, p + 1)) ++n;
  return n;
}

// A clock whose sleeps pass at once and are written down, and whose time is the real one plus
// what was slept: the real delays are checked without waiting for them, and a child's run still
// takes its real time. After `cuantas` delays the signal is cancelled.
struct RelojQueAnota final : comun::Reloj {
  std::size_t cuantas;
  std::vector<Duracion> demoras;
  // Sum of the delays slept so far. It grows only in dormir, between runs, so the measured length
  // of a child's run stays its real one.
  Duracion adelanto{};
  explicit RelojQueAnota(std::size_t n) : cuantas(n) {}
  std::chrono::steady_clock::time_point ahora() const override { return std::chrono::steady_clock::now() + adelanto; }
  std::chrono::system_clock::time_point fecha() const override {
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(adelanto);
  }
  // The interface makes this const, hence the cast to write the notes down. The delay is noted
  // before the count is checked, so with `cuantas` at 8 the list ends with exactly eight entries
  // and the eighth call is the one that cancels and returns false.
  asio::awaitable<bool> dormir(comun::Cancelacion c, Duracion d) const override {
    auto* yo = const_cast<RelojQueAnota*>(this);
    yo->demoras.push_back(d);
    yo->adelanto += d;
    if (demoras.size() >= cuantas) c.cancelar();
    co_return !c.cancelada();
  }
};

// Runs Vigilar on that clock.
struct Vigilancia {
  asio::io_context io;
  comun::Cancelacion senal;
  std::shared_ptr<comun::Memoria> log = std::make_shared<comun::Memoria>();
  comun::Bitacora bitacora{log};
  procesos::Proceso p;
  std::shared_ptr<RelojQueAnota> reloj;
  // Refers to the clock's own list. `reloj` is declared first, so it is already built when this is
  // bound, and it keeps the clock alive as long as this object.
  const std::vector<Duracion>& demoras;

  explicit Vigilancia(std::size_t cuantas) : reloj(std::make_shared<RelojQueAnota>(cuantas)), demoras(reloj->demoras) {
    p.Nombre = "PHP 127.0.0.1:9101";
    p.tiempos.reloj = reloj;
  }
  // The context runs on the calling thread, so run() must come before get(), which would otherwise
  // block with nobody to do the work; get() also rethrows what the coroutine threw. One call per
  // object: once run() is out of work the context stays stopped.
  void correr() {
    auto f = asio::co_spawn(io, p.Vigilar(senal, bitacora), asio::use_future);
    io.run();
    f.get();
  }
  // The values are milliseconds: a delay of 1 s comes out as 1000.
  std::vector<long> segundos() const {
    std::vector<long> s;
    for (auto d : demoras) s.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return s;
  }
};

}  // namespace

TEST(Vigilar, ProgramaQueNoArrancaEsperaDemorasCrecientes) {
  CarpetaTemporal t;
  Vigilancia v(8);
  v.p.Comando = [&] { return plataforma::Comando{t / "no-existe", {}, "", {}, 0}; };
  v.correr();
  // Doubles from 1 s and stays at 32 s. The 127 s these add up to are only written down, and each
  // delay has its own failed start in the log.
  EXPECT_EQ(v.segundos(), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 32000, 32000}));
  auto log = v.log->texto();
  EXPECT_EQ(cuenta(log, "PHP 127.0.0.1:9101 no arrancó: "), 8) << log;
}

TEST(Vigilar, FallasLuegoUnaCorridaLargaVuelveAUnSegundo) {
  Vigilancia v(5);
  // Well above how long a failing start takes, even on a loaded machine under sanitizers.
  v.p.tiempos.corridaLarga = 2s;
  std::atomic<int> arranques{0};
  std::vector<std::int64_t> pids;
  v.p.Arrancado = [&](const plataforma::Hijo& h) { pids.push_back(h.pid()); };
  v.p.Comando = [&] {
    int n = ++arranques;
    // Runs 1 to 3 exit with 3 and give 1000, 2000, 4000. Run 4 lasts 2300 ms, over the 2 s of
    // corridaLarga, so its exit with 1 starts again at 1000; run 5 fails at once and gives 2000.
    return n == 4 ? ayudante({"dormir", "2300", "1"}) : ayudante({"salir", "3"});
  };
  v.correr();
  EXPECT_EQ(v.segundos(), (std::vector<long>{1000, 2000, 4000, 1000, 2000}));
  EXPECT_EQ(pids.size(), 5u);
  auto log = v.log->texto();
  EXPECT_EQ(cuenta(log, "PHP 127.0.0.1:9101 terminó (exit status 3); se vuelve a levantar\n"), 4) << log;
  EXPECT_EQ(cuenta(log, "PHP 127.0.0.1:9101 terminó (exit status 1); se vuelve a levantar\n"), 1) << log;
}

TEST(Vigilar, FinLimpioTrasUnSegundoVuelveEnseguida) {
  // No delay is expected here, so the limit of 100 plays no part; the signal is cancelled from the
  // third call to Comando instead. That leaves two ends in the log, since the third comes after
  // the cancellation.
  Vigilancia v(100);
  v.p.tiempos.corridaLimpia = 150ms;
  std::atomic<int> arranques{0};
  v.p.Comando = [&] {
    if (++arranques == 3) v.senal.cancelar();
    return ayudante({"dormir", "250"});
  };
  v.correr();
  EXPECT_TRUE(v.demoras.empty()) << "a clean end after a long enough run waits for nothing";
  EXPECT_EQ(arranques.load(), 3);
  EXPECT_EQ(cuenta(v.log->texto(), "terminó (<nil>); se vuelve a levantar"), 2) << v.log->texto();
}

TEST(Vigilar, FinLimpioMuyCortoEsperaUnSegundoSinCrecer) {
  Vigilancia v(4);
  v.p.Comando = [] { return ayudante({"salir", "0"}); };
  v.correr();
  // Exit code 0 repeats the first delay, where a failing exit would have given 1000, 2000, 4000,
  // 8000.
  EXPECT_EQ(v.segundos(), (std::vector<long>{1000, 1000, 1000, 1000}));
}

TEST(Vigilar, FinLimpioMuyCortoPorSuReciclajeVuelveEnseguida) {
  // A php-cgi that served its quota within a second: only the ends that were not its recycling
  // wait the first delay.
  Vigilancia v(2);
  std::atomic<int> fines{0};
  // Ends 1 and 3 count as recycling and add no delay; ends 2 and 4 wait 1000 each. The second
  // delay cancels the signal, hence four ends for two delays.
  v.p.Reciclado = [&] { return ++fines % 2 == 1; };
  v.p.Comando = [] { return ayudante({"salir", "0"}); };
  v.correr();
  EXPECT_EQ(v.segundos(), (std::vector<long>{1000, 1000}));
  EXPECT_EQ(fines.load(), 4) << "two recycled ends came back at once";
}

TEST(Vigilar, CancelarDuranteLaDemoraTerminaSinOtroArranque) {
  asio::io_context io;
  comun::Cancelacion senal;
  comun::Bitacora b(std::make_shared<comun::Memoria>());
  procesos::Proceso p;
  p.Nombre = "La base";
  // This test keeps the real clock. With an hour to wait, run() can only return soon if the
  // cancellation, made from another thread, cuts the delay short.
  p.tiempos.demoraInicial = 1h;
  std::atomic<int> arranques{0};
  p.Comando = [&] {
    ++arranques;
    return ayudante({"salir", "1"});
  };
  auto f = asio::co_spawn(io, p.Vigilar(senal, b), asio::use_future);
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    senal.cancelar();
  });
  io.run();
  t.join();
  f.get();
  EXPECT_EQ(arranques.load(), 1);
}

namespace {

// A supervised child and a stop on a two-thread server, as the run sequence has them.
struct Parada {
  asio::io_context io;
  comun::Cancelacion senal;
  std::shared_ptr<comun::Memoria> log = std::make_shared<comun::Memoria>();
  comun::Bitacora bitacora{log};
  procesos::Proceso p;
  // Written on one of the threads that run the context, and read by the tests only after detener
  // has joined them; 0 until a child starts.
  std::int64_t pid = 0;

  Parada() {
    p.Nombre = "La base";
    p.Arrancado = [this](const plataforma::Hijo& h) { pid = h.pid(); };
  }
  // Starts Vigilar, waits for the child, cancels, stops it with `limite`.
  void detener(Duracion limite) {
    auto vigilar = asio::co_spawn(io, p.Vigilar(senal, bitacora), asio::use_future);
    // Waits for the child first, since a stop before the start would be another case; the fresh
    // signal in that sleep is never cancelled. Cancelling comes before Detener so that the
    // supervision takes the child's end as a stop and does not start it again.
    auto parar = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      while (!p.corriendo()) co_await comun::dormir(comun::Cancelacion(), 10ms);
      senal.cancelar();
      co_await p.Detener(limite, bitacora);
    }, asio::use_future);
    std::thread otro([&] { io.run(); });
    io.run();
    otro.join();
    parar.get();
    vigilar.get();
  }
};

}  // namespace

TEST(Detener, SinHijoVuelveEnseguidaYNoDiceNada) {
  asio::io_context io;
  comun::Bitacora b(std::make_shared<comun::Memoria>());
  auto mem = std::static_pointer_cast<comun::Memoria>(b.destino());
  procesos::Proceso p;
  p.Nombre = "La base";
  // Set on purpose: the silence then comes from there being no child, not from lacking a way to
  // shut down.
  p.Apagar = [] { return comun::Resultado<void>(); };
  auto f = asio::co_spawn(io, p.Detener(60s, b), asio::use_future);
  io.run();
  f.get();
  EXPECT_EQ(mem->texto(), "");
}

TEST(Detener, CierreEnOrden) {
  CarpetaTemporal t;
  Parada d;
  std::string senalDeCierre = t / "apagar";
  d.p.Comando = [&] { return ayudante({"esperar-archivo", senalDeCierre, "300"}); };
  d.p.Apagar = [&] {
    // The child ends because this file appears, so its end is its own answer to the request and
    // not a kill.
    std::ofstream(comun::rutaFS(senalDeCierre)) << "";
    return comun::Resultado<void>();
  };
  d.detener(60s);
  auto log = d.log->texto();
  EXPECT_EQ(cuenta(log, "La base cerró en orden.\n"), 1) << log;
  EXPECT_EQ(cuenta(log, "terminó"), 0) << "a stop after cancellation is not a crash: " << log;
}

TEST(Detener, SinTerminarAtiempoSeCierraALaFuerza) {
  Parada d;
  d.p.Comando = [] { return ayudante({"dormir", "60000"}); };
  // Says the request was accepted while the child sleeps on for a minute, so the 600 ms limit runs
  // out and the child has to be killed.
  d.p.Apagar = [] { return comun::Resultado<void>(); };
  d.detener(600ms);
  EXPECT_NE(d.log->texto().find("La base no terminó de cerrar en 600ms: se cierra a la fuerza\n"), std::string::npos)
      << d.log->texto();
  EXPECT_FALSE(procesoVivo(d.pid));
}

TEST(Detener, ApagarQueFallaCierraALaFuerza) {
  Parada d;
  d.p.Comando = [] { return ayudante({"dormir", "60000"}); };
  // The request itself fails, so the log gives this error's text as the reason for the kill, not
  // the limit.
  d.p.Apagar = [] { return comun::Resultado<void>(comun::falla("la base no contesta")); };
  d.detener(60s);
  EXPECT_NE(d.log->texto().find("La base no aceptó cerrar en orden (la base no contesta): se cierra a la fuerza\n"),
            std::string::npos)
      << d.log->texto();
  EXPECT_FALSE(procesoVivo(d.pid));
}

TEST(Detener, SinApagarSeMataEnSilencio) {
  Parada d;
  d.p.Nombre = "PHP 127.0.0.1:9101";
  // With no Apagar there is nothing to ask of the child: it is killed, and neither the stop nor
  // the supervision logs a line.
  d.p.Comando = [] { return ayudante({"dormir", "60000"}); };
  d.detener(60s);
  EXPECT_EQ(d.log->texto(), "");
  EXPECT_FALSE(procesoVivo(d.pid));
}

TEST(Detener, ParadaMientrasArrancaNuncaDejaUnHijo) {
  // The stop (cancel, then Detener, as the run sequence does) lands at every point of a start,
  // on four threads: the supervision always ends, and the child never outlives it. A stop lost
  // between the loop's check and the child's start would leave the child's minute to run out.
  std::vector<long> ms;
  for (int i = 0; i < 40; ++i) {
    asio::io_context io;
    // Keeps the four threads inside run() while there is nothing to do yet; it must be released
    // before they are joined, or they would never return.
    auto trabajo = asio::make_work_guard(io);
    std::vector<std::thread> hilos;
    for (int k = 0; k < 4; ++k) hilos.emplace_back([&] { io.run(); });
    comun::Cancelacion senal;
    comun::Bitacora b(std::make_shared<comun::Memoria>());
    procesos::Proceso p;
    p.Nombre = "PHP 127.0.0.1:9101";
    std::atomic<std::int64_t> pid{0};
    p.Arrancado = [&](const plataforma::Hijo& h) { pid = h.pid(); };
    p.Comando = [] { return ayudante({"dormir", "60000"}); };
    auto vigilar = asio::co_spawn(io, p.Vigilar(senal, b), asio::use_future);
    // Moves the stop through the start in steps of 250 µs, from 0 to 2750 µs, and goes round again
    // every 12 turns.
    std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 12)));
    auto inicio = std::chrono::steady_clock::now();
    senal.cancelar();
    auto parar = asio::co_spawn(io, p.Detener(60s, b), asio::use_future);
    // Ten seconds is far less than the child's minute, so a lost stop shows up as a timeout and
    // cannot pass because the child ended by itself.
    bool termino = vigilar.wait_for(10s) == std::future_status::ready && parar.wait_for(10s) == std::future_status::ready;
    ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count());
    trabajo.reset();
    if (!termino) io.stop();  // the child goes with the supervision's frame, when the context is destroyed
    for (auto& h : hilos) h.join();
    // Checked only after the joins: a fatal assertion returns from the test, and destroying
    // threads not yet joined would end the program.
    ASSERT_TRUE(termino) << "vuelta " << i;
    // A pid of 0 is a valid outcome: the stop came before any child was started.
    EXPECT_TRUE(pid == 0 || !procesoVivo(pid)) << "vuelta " << i;
  }
  std::printf("parada mientras arranca: la más lenta tardó %ld ms\n", *std::max_element(ms.begin(), ms.end()));
}
