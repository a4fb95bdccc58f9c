/*
 * Checks the settings handed to PHP, both as command-line arguments and as a block written at the
 * end of php.ini. ConPHP builds a small installation on disk and derives its Rutas, which
 * argumentosPHP and prepararPHPIni then work from. Without a php.ini both do nothing, and
 * rewriting the block must not change the file a second time.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "comun/rutas_fs.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/sistema.hpp"
#include "rutas/configuracion.hpp"
#include "rutas/php.hpp"
#include "apoyo/temporal.hpp"

namespace fs = std::filesystem;
using comun::unir;

namespace {

// Members initialise in declaration order, so t must stay before php, which is built from it. The
// files are made before nuevasRutas runs because PHPIni is filled in only if php.ini already
// exists.
struct ConPHP {
  CarpetaTemporal t;
  fs::path php = t.fs() / "programa" / "php";
  rutas::Rutas r;
  explicit ConPHP(bool conIni = true, bool conCacert = false) {
    fs::create_directories(php);
    if (conIni) std::ofstream(php / "php.ini") << "[PHP]\nmemory_limit = 256M\n";
    if (conCacert) std::ofstream(php / "cacert.pem") << "";
    r = rutas::nuevasRutas(t.ruta(), rutas::Configuracion{});
  }
};

}  // namespace

TEST(ArgumentosPHP, SegunLoQueHay) {
  ConPHP sinIni(false);
  EXPECT_TRUE(rutas::argumentosPHP(sinIni.r).empty());
  EXPECT_TRUE(rutas::prepararPHPIni(sinIni.r)) << "no php.ini: nothing to do";

  ConPHP soloIni;
  std::string carpeta = soloIni.php.string();
  EXPECT_EQ(rutas::argumentosPHP(soloIni.r),
            (std::vector<std::string>{"-c", soloIni.r.PHPIni, "-d", "extension_dir=" + unir(carpeta, "ext")}));

  ConPHP conCacert(true, true);
  auto a = rutas::argumentosPHP(conCacert.r);
  // Eight is -c with its file plus three -d pairs, so the values sit at 3, 5 and 7.
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a[5], "curl.cainfo=" + unir(conCacert.php.string(), "cacert.pem"));
  EXPECT_EQ(a[7], "openssl.cafile=" + unir(conCacert.php.string(), "cacert.pem"));
}

TEST(PrepararPHPIni, BloqueAlFinalUnaSolaVez) {
  struct Caso {
    std::string antes;
    std::string parteQueQueda;
  };
  const std::string marca = rutas::kMarcaPHPIni;
  // Trailing line breaks of either kind are trimmed, while those inside the text stay. From the
  // marker on everything is replaced, even a line added by hand below it. An empty file still gets
  // the blank line before the block.
  const Caso casos[] = {
      {"[PHP]\nmemory_limit = 256M", "[PHP]\nmemory_limit = 256M"},
      {"[PHP]\r\nx = 1\r\n\r\n\r\n\n", "[PHP]\r\nx = 1"},
      {"[PHP]\nx = 1\n\r\n" + marca + "\r\nviejo = \"1\"\r\nagregado a mano = 2\n", "[PHP]\nx = 1"},
      {"", ""},
  };
  for (const auto& c : casos) {
    ConPHP p;
    ASSERT_TRUE(plataforma::escribirArchivo(p.r.PHPIni, c.antes, 0644));
    ASSERT_TRUE(rutas::prepararPHPIni(p.r));
    std::string esperado = c.parteQueQueda + "\r\n\r\n" + marca + "\r\nextension_dir = \"" +
                           comun::barras(unir(p.php.string(), "ext")) + "\"\r\n";
    EXPECT_EQ(*plataforma::leerArchivo(p.r.PHPIni), esperado);
    // The second run has to find its own marker and cut there, or blocks and blank lines would
    // pile up.
    ASSERT_TRUE(rutas::prepararPHPIni(p.r));
    EXPECT_EQ(*plataforma::leerArchivo(p.r.PHPIni), esperado) << "twice gives the same file";
    if (!plataforma::esWindows()) {
      EXPECT_EQ(fs::status(p.r.PHPIni).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
  }
}

TEST(PrepararPHPIni, BarrasEnElBloqueYEnLosArgumentos) {
  rutas::Rutas r;
  r.PHP = "C:\\PuntoDeVenta\\programa\\php\\php.exe";
  auto a = rutas::ajustesPHP(r);
  // Only r.PHP is set and no cacert.pem goes with it, so extension_dir is the sole setting.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(comun::barras(a[0].second).find('\\'), std::string::npos);
}
