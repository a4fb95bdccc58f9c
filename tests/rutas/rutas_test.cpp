/*
 * Checks how the installation's paths are derived from its base folder, how that base is found,
 * and how log writers open their files. nuevasRutas takes the base and a Configuracion, whose
 * non-empty paths replace the derived ones. Expected values are mostly built with unir, so they
 * carry the platform's own separators, and unir's cleaning has its own test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "comun/rutas_fs.hpp"
#include "plataforma/sistema.hpp"
#include "rutas/configuracion.hpp"
#include "rutas/rutas.hpp"
#include "apoyo/temporal.hpp"

using comun::unir;

// The base is an empty folder: the paths are computed whether or not anything is there, except
// PHPIni, which stays empty until a php.ini exists.
TEST(Rutas, DieciochoRutasDesdeLaBase) {
  CarpetaTemporal t;
  std::string b = t.ruta();
  auto r = rutas::nuevasRutas(b, rutas::Configuracion{});
  std::string exe = plataforma::esWindows() ? ".exe" : "";
  EXPECT_EQ(r.Base, b);
  EXPECT_EQ(r.Programa, unir(b, "programa"));
  EXPECT_EQ(r.Datos, unir(b, "datos"));
  EXPECT_EQ(r.App, unir(b, "programa", "app"));
  EXPECT_EQ(r.Pantallas, unir(b, "programa", "pantallas"));
  EXPECT_EQ(r.PHP, unir(b, "programa", "php", "php" + exe));
  EXPECT_EQ(r.PHPCGI, unir(b, "programa", "php", "php-cgi" + exe));
  EXPECT_EQ(r.PHPIni, "") << "no php.ini in the installation";
  EXPECT_EQ(r.BinBase, unir(b, "programa", "mariadb", "bin"));
  EXPECT_EQ(r.DatosBase, unir(b, "datos", "base", "datos"));
  EXPECT_EQ(r.MyIni, unir(b, "datos", "base", "my.ini"));
  EXPECT_EQ(r.ClienteBase, unir(b, "datos", "base", "cliente.ini"));
  EXPECT_EQ(r.Env, unir(b, "datos", ".env"));
  EXPECT_EQ(r.Storage, unir(b, "datos", "storage"));
  EXPECT_EQ(r.Logs, unir(b, "datos", "logs"));
  EXPECT_EQ(r.Respaldos, unir(b, "datos", "respaldos"));
  EXPECT_EQ(r.Config, unir(b, "datos", "servidor.json"));
  EXPECT_EQ(r.Secretos, unir(b, "datos", "secretos.json"));
  // binBase takes a bare program name and adds both the folder and the platform's suffix.
  EXPECT_EQ(r.binBase("mariadbd"), unir(b, "programa", "mariadb", "bin", "mariadbd" + exe));
}

TEST(Rutas, LosCambiosDeLaConfiguracionNoMuevenNadaMas) {
  CarpetaTemporal t;
  std::filesystem::create_directories(t.fs() / "programa" / "php");
  // An empty php.ini is enough, since its presence is what counts, but it must be there before
  // nuevasRutas is called.
  std::ofstream(t / "programa/php/php.ini") << "";
  rutas::Configuracion c;
  c.PHP = "otra/php";  // taken exactly as written: neither cleaned nor made absolute
  c.MariaDB = "/opt/mariadb//bin";
  c.App = "app";
  auto r = rutas::nuevasRutas(t.ruta(), c);
  EXPECT_EQ(r.PHP, "otra/php");
  EXPECT_EQ(r.BinBase, "/opt/mariadb//bin");
  EXPECT_EQ(r.App, "app");
  // Moving PHP does not move its neighbours: php-cgi and php.ini are still looked for under the
  // base's programa/php, not beside otra/php.
  EXPECT_EQ(r.PHPCGI, unir(t.ruta(), "programa", "php", plataforma::esWindows() ? "php-cgi.exe" : "php-cgi"));
  EXPECT_EQ(r.PHPIni, unir(t.ruta(), "programa", "php", "php.ini"));
  EXPECT_EQ(r.MyIni, unir(t.ruta(), "datos", "base", "my.ini"));
}

TEST(Rutas, UnirLimpia) {
  // The doubled slash, the dot and the c/.. pair all drop out, leaving /a/b/d. The expected side
  // goes through rutaFS as well, so the test holds where the separator is a backslash.
  EXPECT_EQ(unir("/a//b/", "./c/../d"), comun::textoRuta(comun::rutaFS("/a/b/d").lexically_normal()));
  EXPECT_EQ(unir("/"), comun::textoRuta(comun::rutaFS("/").lexically_normal()));
}

TEST(CarpetaBase, OpcionRelativaSeHaceAbsoluta) {
  auto actual = comun::textoRuta(std::filesystem::current_path());
  // The option is taken from the current folder and instalacion/.. cancels out, leaving tienda;
  // neither folder has to exist.
  auto b = rutas::carpetaBase("instalacion/../tienda");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, unir(actual, "tienda"));
  auto sinOpcion = rutas::carpetaBase("");
  ASSERT_TRUE(sinOpcion);
  auto exe = plataforma::rutaDelEjecutable();
  ASSERT_TRUE(exe);
  // Without an option the base is two levels above the executable's path: base/programa/x gives
  // base/programa, then base.
  EXPECT_EQ(*sinOpcion, comun::textoRuta(comun::rutaFS(*exe).parent_path().parent_path()));
}

// Two writers share one file. The interleaved order shows that each write lands at the current end
// instead of over the other's text, and it is read while both are still open, so nothing may wait
// in a buffer until they close.
TEST(BitacoraEn, CreaCarpetasYAgregaDesdeVariosManejadores) {
  CarpetaTemporal t;
  std::string ruta = t / "datos/logs/php.log";
  auto a = rutas::bitacoraEn(ruta);
  auto b = rutas::bitacoraEn(ruta);
  a->escribir("uno\n");
  b->escribir("dos\n");
  a->escribir("tres\n");
  std::ifstream in(ruta);
  std::string todo((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(todo, "uno\ndos\ntres\n");
  if (!plataforma::esWindows()) {
    // The created folder is for the owner alone, 0700, and the log file below is 0600.
    EXPECT_EQ(std::filesystem::status(t.fs() / "datos" / "logs").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(ruta).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(BitacoraEn, SinCarpetaPosibleDescartaSinFallar) {
  CarpetaTemporal t;
  std::ofstream(t / "archivo") << "x";
  // A log folder below a plain file can never be made.
  auto w = rutas::bitacoraEn(t / "archivo/logs/servidor.log");
  // Callers still get a writer, not null, so they can log without checking; the text is simply
  // dropped.
  ASSERT_TRUE(w);
  w->escribir("se pierde\n");
  EXPECT_FALSE(std::filesystem::exists(t.fs() / "archivo" / "logs"));
}
