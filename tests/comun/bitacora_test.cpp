#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "comun/bitacora.hpp"

namespace {

std::chrono::system_clock::time_point fijo() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

TEST(Bitacora, UnaLineaConFechaLocalYSaltoFinal) {
  auto mem = std::make_shared<comun::Memoria>();
  comun::Bitacora b(mem, fijo);
  b("Arrancando (web en el puerto {}, base en el {})", 8080, 3307);
  b.escribir("ya termina en salto\n");
  b.escribir("Las migraciones fallaron: exit status 1\nprimera\nsegunda");
  // Escapes, carriage returns and C1 controls from outside never reach a console as they are.
  b.escribir("2.0 \x1b[31mROJO\x1b[0m\rtapado\a \xc2\x9b" "2J\tfin ñ");
  EXPECT_EQ(mem->texto(),
            "2026/03/07 09:05:03 Arrancando (web en el puerto 8080, base en el 3307)\n"
            "2026/03/07 09:05:03 ya termina en salto\n"
            "2026/03/07 09:05:03 Las migraciones fallaron: exit status 1\nprimera\nsegunda\n"
            "2026/03/07 09:05:03 2.0 ?[31mROJO?[0m?tapado? ?2J\tfin ñ\n");
}

// A destination that takes nothing while it is full, and says so.
class Lleno : public comun::Escritor {
 public:
  bool lleno = true;
  comun::Memoria dentro;
  void escribir(std::string_view t) override { (void)escribirTodo(t); }
  bool escribirTodo(std::string_view t) override {
    if (lleno) return false;
    dentro.escribir(t);
    return true;
  }
};

TEST(Bitacora, LoPerdidoSeCuentaEnElRegistroNoEnElEspejo) {
  // The server's log goes to its file and to the console: lines that the file (full) lost are
  // counted there once it takes lines again; a console that fails costs the file nothing.
  auto archivo = std::make_shared<Lleno>();
  auto consola = std::make_shared<Lleno>();
  consola->lleno = false;
  comun::Bitacora b(std::make_shared<comun::Copia>(std::vector<comun::EscritorPtr>{archivo, consola}), fijo);
  b.escribir("uno");
  b.escribir("dos");
  archivo->lleno = false;
  consola->lleno = true;
  b.escribir("tres");
  b.escribir("cuatro");
  EXPECT_EQ(archivo->dentro.texto(),
            "2026/03/07 09:05:03 2 líneas de la bitácora no se pudieron escribir.\n"
            "2026/03/07 09:05:03 tres\n"
            "2026/03/07 09:05:03 cuatro\n");
  EXPECT_EQ(consola->dentro.texto(),
            "2026/03/07 09:05:03 uno\n"
            "2026/03/07 09:05:03 1 línea de la bitácora no se pudo escribir.\n"
            "2026/03/07 09:05:03 dos\n")
      << "the console misses no line, and hears of those the file lost";
}

// A writer that hands each piece to the sink in small slices, as a slow file might: any lack of
// locking in the log shows as lines cut by other lines.
class Troceador : public comun::Escritor {
 public:
  void escribir(std::string_view t) override {
    for (std::size_t i = 0; i < t.size(); i += 3) {
      destino.escribir(t.substr(i, 3));
      std::this_thread::yield();
    }
  }
  comun::Memoria destino;
};

TEST(Bitacora, MuchosHilosNuncaMezclanDosMensajes) {
  auto w = std::make_shared<Troceador>();
  comun::Bitacora b(w);
  constexpr int hilos = 8, mensajes = 300;
  std::vector<std::thread> ts;
  for (int h = 0; h < hilos; ++h)
    ts.emplace_back([&, h] {
      for (int m = 0; m < mensajes; ++m) b("hilo {} mensaje {} con un texto algo largo para cortarlo", h, m);
    });
  for (auto& t : ts) t.join();
  std::istringstream in(w->destino.texto());
  std::regex forma(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hilo \d+ mensaje \d+ con un texto algo largo para cortarlo)");
  std::string linea;
  int n = 0;
  while (std::getline(in, linea)) {
    ASSERT_TRUE(std::regex_match(linea, forma)) << linea;
    ++n;
  }
  EXPECT_EQ(n, hilos * mensajes);
}
