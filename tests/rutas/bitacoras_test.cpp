#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "rutas/bitacoras.hpp"
#include "rutas/rutas.hpp"
#include "apoyo/temporal.hpp"

namespace {

std::string leer(const std::string& ruta) {
  std::ifstream in(comun::rutaFS(ruta), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string descomprimir(const std::string& ruta) {
  gzFile f = gzopen(ruta.c_str(), "rb");
  if (!f) return "<no se abrió>";
  std::string t;
  char buf[4096];
  for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) t.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return t;
}

bool hay(const std::string& ruta) { return std::filesystem::exists(comun::rutaFS(ruta)); }

// The rotation is the process's: each test sets its own and puts the default back.
struct ConRotacion {
  explicit ConRotacion(rutas::Rotacion r) { rutas::ponerRotacion(r); }
  ~ConRotacion() { rutas::ponerRotacion({}); }
};

}  // namespace

TEST(Rotacion, EnElLimiteNoRotaYAlPasarloSi) {
  CarpetaTemporal t;
  ConRotacion rot({100, 3});
  const std::string log = t / "logs/servidor.log";
  auto w = rutas::bitacoraEn(log);
  w->escribir(std::string(60, 'a'));
  w->escribir(std::string(40, 'b'));  // exactly the limit: stays
  EXPECT_FALSE(hay(log + ".1"));
  w->escribir("c");  // would pass it: the file moves away first, whole
  EXPECT_EQ(leer(log + ".1"), std::string(60, 'a') + std::string(40, 'b'));
  EXPECT_EQ(leer(log), "c");
  // A line bigger than the limit on a fresh file is written, not rotated into an empty file.
  w->escribir(std::string(150, 'd'));
  EXPECT_EQ(leer(log + ".1"), "c");
  EXPECT_EQ(leer(log), std::string(150, 'd'));
}

TEST(Rotacion, GuardaLasGeneracionesComprimidasYBorraLaMasVieja) {
  CarpetaTemporal t;
  ConRotacion rot({10, 3});
  const std::string log = t / "logs/php.log";
  {
    auto w = rutas::bitacoraEn(log);
    for (char c : std::string("abcde")) w->escribir(std::string(10, c));
  }  // the last compression has ended once the writer is gone
  EXPECT_EQ(leer(log), std::string(10, 'e'));
  EXPECT_EQ(leer(log + ".1"), std::string(10, 'd'));  // the newest stays plain
  EXPECT_EQ(descomprimir(log + ".2.gz"), std::string(10, 'c'));
  EXPECT_EQ(descomprimir(log + ".3.gz"), std::string(10, 'b'));
  for (const char* fuera : {".2", ".3", ".4.gz", ".2.gz.parcial"}) EXPECT_FALSE(hay(log + fuera)) << fuera;
}

TEST(Rotacion, UnaSolaGeneracionNoComprime) {
  CarpetaTemporal t;
  ConRotacion rot({5, 1});
  const std::string log = t / "tareas.log";
  auto w = rutas::bitacoraEn(log);
  for (const char* s : {"uno..", "dos..", "tres."}) w->escribir(s);
  EXPECT_EQ(leer(log + ".1"), "dos..");
  EXPECT_EQ(leer(log), "tres.");
  EXPECT_FALSE(hay(log + ".2.gz"));
}

TEST(Rotacion, ReabrirTrasMoverloOtroPrograma) {
  CarpetaTemporal t;
  const std::string log = t / "servidor.log";
  auto w = rutas::bitacoraEn(log);
  w->escribir("antes\n");
  std::filesystem::rename(comun::rutaFS(log), comun::rutaFS(log + ".movido"));
  w->escribir("todavía en el movido\n");
  rutas::reabrirBitacoras();
  w->escribir("después\n");
  EXPECT_EQ(leer(log + ".movido"), "antes\ntodavía en el movido\n");
  EXPECT_EQ(leer(log), "después\n");
}

TEST(Rotacion, LoQueEscribeUnHijoCuentaAlRevisar) {
  CarpetaTemporal t;
  ConRotacion rot({100, 2});
  const std::string log = t / "tareas.log";
  auto w = rutas::bitacoraEn(log);
  w->escribir("propio\n");
  // A child writes straight into the file: the writer's own count does not see it.
  std::ofstream(comun::rutaFS(log), std::ios::app) << std::string(200, 'h');
  w->escribir("x\n");
  EXPECT_FALSE(hay(log + ".1"));
  rutas::revisarBitacoras();
  EXPECT_TRUE(hay(log + ".1"));
  w->escribir("nuevo\n");
  EXPECT_EQ(leer(log), "nuevo\n");
}

TEST(Rotacion, AjenaSoloPasadoElLimite) {
  CarpetaTemporal t;
  ConRotacion rot({50, 2});
  const std::string log = t / "base.log";
  std::ofstream(comun::rutaFS(log)) << std::string(50, 'm');
  auto nada = rutas::rotarAjena(log);
  ASSERT_TRUE(nada);
  EXPECT_FALSE(*nada);
  std::ofstream(comun::rutaFS(log), std::ios::app) << "m";
  auto rotada = rutas::rotarAjena(log);
  ASSERT_TRUE(rotada) << rotada.error().mensaje();
  EXPECT_TRUE(*rotada);
  EXPECT_FALSE(hay(log));  // the other program makes it again when told to reopen
  EXPECT_EQ(leer(log + ".1").size(), 51u);
  auto falta = rutas::rotarAjena(t / "no-existe.log");
  ASSERT_TRUE(falta);
  EXPECT_FALSE(*falta);
}
