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
  EXPECT_EQ(mem->texto(),
            "2026/03/07 09:05:03 Arrancando (web en el puerto 8080, base en el 3307)\n"
            "2026/03/07 09:05:03 ya termina en salto\n"
            "2026/03/07 09:05:03 Las migraciones fallaron: exit status 1\nprimera\nsegunda\n");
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
