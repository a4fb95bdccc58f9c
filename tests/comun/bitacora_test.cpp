#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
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

// What reaches the destination, write by write.
class Escrituras final : public comun::Escritor {
 public:
  void escribir(std::string_view t) override {
    std::lock_guard l(mu);
    partes.emplace_back(t);
  }
  std::vector<std::string> tomar() {
    std::lock_guard l(mu);
    return partes;
  }
  std::mutex mu;
  std::vector<std::string> partes;
};

TEST(ConBufer, JuntaHastaElTamanoYVaciaConElTiempoYAlFinal) {
  auto destino = std::make_shared<Escrituras>();
  {
    comun::ConBufer b(destino, 10, std::chrono::hours(1));
    b.escribir("uno\n");
    b.escribir("dos\n");
    EXPECT_TRUE(destino->tomar().empty());
    b.escribir("tres\n");  // 13 bytes: out in one write
    EXPECT_EQ(destino->tomar(), (std::vector<std::string>{"uno\ndos\ntres\n"}));
    b.escribir("cuatro\n");
  }  // the end writes what was still waiting
  EXPECT_EQ(destino->tomar(), (std::vector<std::string>{"uno\ndos\ntres\n", "cuatro\n"}));

  auto lento = std::make_shared<Escrituras>();
  comun::ConBufer b(lento, 1 << 20, std::chrono::milliseconds(20));
  b.escribir("sola\n");
  for (int i = 0; i < 500 && lento->tomar().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(lento->tomar(), (std::vector<std::string>{"sola\n"}));
}

TEST(ConBufer, MuchosHilosSinPerderNiCambiarDeLugarLasLineas) {
  auto destino = std::make_shared<comun::Memoria>();
  constexpr int hilos = 8, lineas = 2000;
  {
    comun::ConBufer b(destino, 256, std::chrono::milliseconds(1));
    std::vector<std::thread> ts;
    for (int h = 0; h < hilos; ++h)
      ts.emplace_back([&, h] {
        for (int i = 0; i < lineas; ++i) b.escribir("hilo " + std::to_string(h) + " línea " + std::to_string(i) + "\n");
      });
    for (auto& t : ts) t.join();
  }
  std::istringstream in(destino->texto());
  std::vector<int> siguiente(hilos, 0);
  int n = 0;
  for (std::string l; std::getline(in, l); ++n) {
    int h = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "hilo %d línea %d", &h, &i), 2) << l;
    ASSERT_TRUE(h >= 0 && h < hilos) << l;
    EXPECT_EQ(i, siguiente[h]) << l;  // each thread's lines in the order it wrote them
    siguiente[h] = i + 1;
  }
  EXPECT_EQ(n, hilos * lineas);
}
