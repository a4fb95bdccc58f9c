#include <gtest/gtest.h>

#include "instalar/entorno.hpp"
#include "rutas/entorno.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/sistema.hpp"
#include "apoyo/temporal.hpp"

namespace {

// Only the second secret reaches the file, as DB_PASSWORD; the first appears in no expected text.
const rutas::Secretos kSecretos{"raiz", "Clave24"};
// Ports other than 8080 and 3307, so that DB_PORT=3308 and the 8081 in APP_URL can only come from
// this configuration.
rutas::Configuracion configuracion() {
  rutas::Configuracion c;
  c.PuertoWeb = 8081;
  c.PuertoBase = 3308;
  return c;
}

const std::string kPorOmision =
    "APP_NAME=\"Punto de venta\"\nAPP_ENV=production\nAPP_KEY=\nAPP_DEBUG=false\nAPP_LOCALE=es\n"
    "LOG_CHANNEL=stack\nLOG_STACK=daily\nLOG_DAILY_DAYS=14\nLOG_LEVEL=warning\nSESSION_DRIVER=database\n"
    "CACHE_STORE=database\nQUEUE_CONNECTION=sync\nFILESYSTEM_DISK=local\n";

std::string preparado(const std::string& antes, bool existe = true) {
  CarpetaTemporal t;
  std::string ruta = t / ".env";
  if (existe) {
    EXPECT_TRUE(plataforma::escribirArchivo(ruta, antes, 0600));
  }
  auto ok = instalar::prepararEnv(ruta, kSecretos, configuracion());
  EXPECT_TRUE(ok);
  return plataforma::leerArchivo(ruta).value_or("<sin archivo>");
}

}  // namespace

TEST(PrepararEnv, Casos) {
  const std::string forzadas =
      "DB_CONNECTION=mariadb\nDB_HOST=127.0.0.1\nDB_PORT=3308\nDB_DATABASE=pos\nDB_USERNAME=pos\n"
      "DB_PASSWORD=Clave24\nPOS_NODO=sucursal\nAPP_URL=http://localhost:8081\n";
  EXPECT_EQ(preparado("", false), kPorOmision + forzadas);
  EXPECT_EQ(preparado(""), kPorOmision + forzadas);
  // DB_HOST keeps its place on the first line with its new value, and so is absent from the forced
  // keys appended after the defaults.
  EXPECT_EQ(preparado("DB_HOST=otra\nFOO=bar\n"),
            "DB_HOST=127.0.0.1\nFOO=bar\n" + kPorOmision +
                "DB_CONNECTION=mariadb\nDB_PORT=3308\nDB_DATABASE=pos\nDB_USERNAME=pos\nDB_PASSWORD=Clave24\n"
                "POS_NODO=sucursal\nAPP_URL=http://localhost:8081\n");
  // Blanks around a forced key go; a commented key stays and the key is appended.
  std::string r = preparado("  DB_PORT  =  4000 \n#DB_HOST=vieja\nAPP_KEY=base64:abc\nPOS_NUBE_URL=https://nube\n\n\n");
  // What comes before APP_NAME is the old content: the blank lines at its end are gone, leaving a
  // single line end before the appended keys.
  EXPECT_EQ(r.substr(0, r.find("APP_NAME")), "DB_PORT=3308\n#DB_HOST=vieja\nAPP_KEY=base64:abc\nPOS_NUBE_URL=https://nube\n");
  EXPECT_EQ(r.find("APP_KEY=\n"), std::string::npos) << "an existing key is never replaced";
  EXPECT_NE(r.find("\nDB_HOST=127.0.0.1\n"), std::string::npos);
  // Windows line ends stay on lines left alone; the program's own lines use LF.
  EXPECT_EQ(preparado("FOO=bar\r\nDB_HOST=x\r\n").substr(0, 27), "FOO=bar\r\nDB_HOST=127.0.0.1\n");
  // A key on several lines: each is refreshed.
  EXPECT_EQ(preparado("DB_PORT=1\nDB_PORT=2\n").substr(0, 26), "DB_PORT=3308\nDB_PORT=3308\n");
}

TEST(PrepararEnv, ArchivoIlegibleNoSePisa) {
  CarpetaTemporal t;
  // A folder where the file should be: it exists but cannot be read as a file.
  std::filesystem::create_directories(t.fs() / ".env");
  // Failing to read is not the same as having no file: taken as missing, the path would be filled
  // with defaults over whatever is there.
  EXPECT_FALSE(instalar::prepararEnv(t / ".env", kSecretos, configuracion()));
  EXPECT_TRUE(std::filesystem::is_directory(t.fs() / ".env"));
}

TEST(ValorEnv, Casos) {
  CarpetaTemporal t;
  std::string ruta = t / ".env";
  EXPECT_EQ(rutas::valorEnv(ruta, "APP_KEY"), "") << "no file";
  ASSERT_TRUE(plataforma::escribirArchivo(
      ruta,
      "APP_NAME=\"Punto de venta\"\r\nAPP_KEY=\n # X=1\nB='dos' \nC = \"'mixto\"'  \nPOS_NUBE_URL=https://nube # nota\n"
      "app_name=minusculas\nAPP_NAME=segunda\n" + std::string(70000, 'x') + "\nTARDE=1\n",
      0600));
  EXPECT_EQ(rutas::valorEnv(ruta, "APP_NAME"), "Punto de venta");
  EXPECT_EQ(rutas::valorEnv(ruta, "APP_KEY"), "");
  EXPECT_EQ(rutas::valorEnv(ruta, "B"), "dos");
  EXPECT_EQ(rutas::valorEnv(ruta, "C"), "mixto");
  EXPECT_EQ(rutas::valorEnv(ruta, "POS_NUBE_URL"), "https://nube # nota");
  EXPECT_EQ(rutas::valorEnv(ruta, "app_name"), "minusculas");
  EXPECT_EQ(rutas::valorEnv(ruta, "TARDE"), "") << "a line over 64 KiB ends the reading";
  EXPECT_EQ(rutas::valorEnv(ruta, "NADA"), "");
}
