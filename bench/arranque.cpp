// Start and stop of the whole server, in the process, on an installed demo installation:
// where the time from start to "Listo" goes (waiting for MariaDB, the migrations, our own work)
// and how long the stop takes. Prints one line per round and the medians.
//   bench_arranque <carpeta base> [vueltas]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "plataforma/sistema.hpp"
#include "procesos/proceso.hpp"
#include "rutas/configuracion.hpp"
#include "servidor/servidor.hpp"

namespace asio = boost::asio;
using Reloj = std::chrono::steady_clock;

namespace {

double ms(Reloj::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The vector comes by value, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values: {1, 2, 3, 4} gives 3. With no values it gives 0.
double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "uso: bench_arranque <carpeta base> [vueltas]\n");
    return 2;
  }
  // atoi gives 0 for text that is not a number: then no round runs and the last line prints zeros.
  int vueltas = argc > 2 ? std::atoi(argv[2]) : 5;
  auto carga = rutas::cargar(argv[1]);
  if (!carga) {
    std::fprintf(stderr, "%s\n", carga.error().mensaje().c_str());
    return 1;
  }
  auto hook = procesos::prepararHijos();
  std::map<std::string, std::vector<double>> columnas;
  std::printf("%8s %8s %12s %10s %10s %10s %10s\n", "total", "nuestro", "esperar base", "migrar", "detener", "base sola",
              "resto");
  for (int v = 0; v < vueltas; ++v) {
    auto hecho = servidor::nuevoServidor(std::make_shared<comun::Descarte>(), carga->r, carga->c, servidor::kVersionDesarrollo);
    if (!hecho) {
      std::fprintf(stderr, "%s\n", hecho.error().mensaje().c_str());
      return 1;
    }
    servidor::Servidor s = std::move(*hecho);
    // Guards `t`, since the marks can come from any thread that runs `io`. The reads further down
    // need no lock because those threads have been joined by then.
    std::mutex mu;
    std::map<std::string, Reloj::time_point> t;
    asio::io_context io;
    comun::Cancelacion senal;
    // emplace keeps the time already stored, so children started later do not move this mark.
    s.alArrancar = [&](const plataforma::Hijo& h) {
      if (hook) hook(h);
      std::lock_guard l(mu);
      t.emplace("base arrancada", Reloj::now());  // the first child is the database
    };
    // The cancellation is posted, not called here: post never runs its handler inline, so the stop
    // cannot begin inside this call, with `mu` held by this same thread.
    s.fijos.marca = [&](const char* paso) {
      std::lock_guard l(mu);
      t[paso] = Reloj::now();
      if (std::string(paso) == "listo") asio::post(io, [&] { senal.cancelar(); });
    };
    t["inicio"] = Reloj::now();
    // Spawned before any thread calls run(), which would return at once on a context without work.
    auto f = asio::co_spawn(io, s.Correr(senal), asio::use_future);
    std::vector<std::thread> hilos;
    // Counts from 1 because the main thread runs `io` too: 4 processors make 3 threads here.
    for (unsigned i = 1, n = plataforma::procesadoresUsables(); i < n; ++i) hilos.emplace_back([&] { io.run(); });
    io.run();
    for (auto& h : hilos) h.join();
    auto r = f.get();
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().mensaje().c_str());
      return 1;
    }
    // With the base started at 20 ms, ready at 520, migrated at 620 and "listo" at 650, total is
    // 650, esperar 500, migrar 100 and nuestro 50, which includes the 20 before the base started.
    double total = ms(t["listo"] - t["inicio"]);
    double esperar = ms(t["base lista"] - t["base arrancada"]);
    double migrar = ms(t["migrado"] - t["base lista"]);
    double nuestro = total - esperar - migrar;
    double detener = ms(t["detenido"] - t["listo"]);
    double baseSola = ms(t["procesos detenidos"] - t["web cerrada"]);
    double resto = detener - baseSola;
    std::printf("%8.0f %8.1f %12.0f %10.0f %10.0f %10.0f %10.1f\n", total, nuestro, esperar, migrar, detener, baseSola, resto);
    // These keys must be the ones the medians ask for: another spelling would read an empty column
    // and print 0.
    for (auto [k, x] : {std::pair{"total", total}, {"nuestro", nuestro}, {"esperar", esperar}, {"migrar", migrar},
                        {"detener", detener}, {"base sola", baseSola}, {"resto", resto}})
      columnas[k].push_back(x);
  }
  // Each median is taken on its own column, so this row need not add up as the rounds do.
  std::printf("%8.0f %8.1f %12.0f %10.0f %10.0f %10.0f %10.1f   (medianas, ms)\n", mediana(columnas["total"]),
              mediana(columnas["nuestro"]), mediana(columnas["esperar"]), mediana(columnas["migrar"]),
              mediana(columnas["detener"]), mediana(columnas["base sola"]), mediana(columnas["resto"]));
  return 0;
}
