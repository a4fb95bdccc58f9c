/*
 * Checks how servidor.json and secretos.json are read, how they are written back, and the random
 * strings that clave returns. Each test that touches the disk has its own CarpetaTemporal. The
 * reading tests put raw text there with escribir, so damaged bytes reach leerConfiguracion and
 * leerSecretos untouched. The saving tests go from a Configuracion through jsonDe and guardarJSON,
 * compare the file's exact text, and mostly read it back. Key order, indentation, escaping and
 * omitted keys are therefore all part of what must hold.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/sistema.hpp"
#include "rutas/configuracion.hpp"
#include "apoyo/temporal.hpp"

namespace {

// Binary mode keeps the bytes as given, with no newline translation on Windows. Opening truncates,
// so a second call on the same path replaces the earlier content, and the temporary stream closes
// at the end of the statement, before the caller reads.
void escribir(const std::string& ruta, const std::string& texto) {
  std::ofstream(comun::rutaFS(ruta), std::ios::binary) << texto;
}

}  // namespace

// A missing file counts as success and carries the defaults; other read failures are errors, as
// OtroErrorDeLecturaVuelveTalCual checks.
TEST(LeerConfiguracion, SinArchivoDaLosValoresPorOmision) {
  CarpetaTemporal t;
  auto c = rutas::leerConfiguracion(t / "servidor.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PuertoWeb, 8080);
  EXPECT_EQ(c->PuertoBase, 3307);
  EXPECT_EQ(c->Trabajadores, 4);
  EXPECT_EQ(c->PHP, "");
}

TEST(LeerConfiguracion, ValoresAceptados) {
  struct Caso {
    std::string json;
    int web, base, trabajadores;
    std::string php;
  };
  // A value of 0, or -3 workers, falls back to the default, yet a web port of -1 is kept. Keys
  // match in any letter case, unknown keys are skipped whatever they hold, and null leaves the
  // default. When two spellings of one key appear, the later wins: pHp gives x, then php gives y.
  // A document that is just null reads as all defaults.
  const Caso casos[] = {
      {R"({"puerto_web": 0, "trabajadores": -3})", 8080, 3307, 4, ""},
      {R"({"PUERTO_WEB": 9000, "Puerto_Base": 3400, "otra": [1, {"x": 2}]})", 9000, 3400, 4, ""},
      {R"({"puerto_web": -1})", -1, 3307, 4, ""},
      {R"({"puerto_web": null, "php": null, "trabajadores": 2})", 8080, 3307, 2, ""},
      {R"({"php": "C:\\php\\php.exe"})", 8080, 3307, 4, "C:\\php\\php.exe"},
      {R"({"pHp": "x", "php": "y"})", 8080, 3307, 4, "y"},
      {"null", 8080, 3307, 4, ""},
      // Notepad may save with a byte-order mark: the file still reads.
      {"\xEF\xBB\xBF{\"trabajadores\": 3}", 8080, 3307, 3, ""},
  };
  CarpetaTemporal t;
  for (const auto& caso : casos) {
    escribir(t / "servidor.json", caso.json);
    auto c = rutas::leerConfiguracion(t / "servidor.json");
    // ASSERT stops at the first case that fails to read, because the lines below dereference the
    // result.
    ASSERT_TRUE(c) << caso.json << ": " << c.error().mensaje();
    EXPECT_EQ(c->PuertoWeb, caso.web) << caso.json;
    EXPECT_EQ(c->PuertoBase, caso.base) << caso.json;
    EXPECT_EQ(c->Trabajadores, caso.trabajadores) << caso.json;
    EXPECT_EQ(c->PHP, caso.php) << caso.json;
  }
}

TEST(LeerConfiguracion, ContenidoMaloDaElErrorDelArchivo) {
  // 200000 open brackets that never close: nesting this deep has to come back as an ordinary
  // error, not exhaust the stack.
  std::string profundo(200000, '[');
  // Numbers must be written as plain integers: 1e3 is refused although it equals 1000, and
  // 3000000000 is refused because it passes 2147483647, the largest 32-bit int. The explicit
  // length 9 keeps the NUL inside the string; without it the text would end at the second quote.
  // The last case is a valid object followed by more content.
  const std::string casos[] = {
      "",
      "{",
      R"({"puerto_web": 80)",
      R"({"puerto_web": "8080"})",
      R"({"puerto_web": 80.5})",
      R"({"puerto_web": 1e3})",
      R"({"puerto_web": 99999999999999999999})",
      R"({"puerto_web": 3000000000})",
      R"({"trabajadores": true})",
      R"({"php": 5})",
      R"({"app": ["a"]})",
      "[1, 2]",
      "\"texto\"",
      "{\"php\": \"\xff\xfe\"}",
      std::string("{\"a\"\0: 1}", 9),
      profundo,
      "{} {}",
  };
  CarpetaTemporal t;
  std::string ruta = t / "servidor.json";
  for (const auto& texto : casos) {
    escribir(ruta, texto);
    auto c = rutas::leerConfiguracion(ruta);
    ASSERT_FALSE(c) << texto.substr(0, 40);
    // rfind with position 0 only matches at the start, so this demands the path and the fixed
    // phrase as a prefix and leaves the detail after the colon free.
    EXPECT_EQ(c.error().mensaje().rfind(ruta + " no es un JSON válido: ", 0), 0u) << c.error().mensaje();
  }
}

TEST(LeerConfiguracion, ArchivoGrandeSeLeeEntero) {
  CarpetaTemporal t;
  // The filler is 8 << 20, or 8388608 bytes, and the port comes after it. A reader that stopped
  // early would fail or give 8080, never 8181.
  std::string grande = "{\"relleno\": \"" + std::string(8 << 20, 'x') + "\", \"puerto_web\": 8181}";
  escribir(t / "servidor.json", grande);
  auto c = rutas::leerConfiguracion(t / "servidor.json");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PuertoWeb, 8181);
}

TEST(LeerConfiguracion, OtroErrorDeLecturaVuelveTalCual) {
  CarpetaTemporal t;
  // A folder with the file's name exists but cannot be read as a file, so the result must be
  // neither the defaults of a missing file nor the JSON error.
  std::filesystem::create_directories(t.fs() / "servidor.json");
  auto c = rutas::leerConfiguracion(t / "servidor.json");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().mensaje().find("no es un JSON válido"), std::string::npos) << c.error().mensaje();
}

TEST(LeerSecretos, CasosDelArchivo) {
  CarpetaTemporal t;
  std::string ruta = t / "secretos.json";
  // Unlike the configuration, secrets have no defaults to fall back on, so a missing file is a
  // failure.
  EXPECT_FALSE(rutas::leerSecretos(ruta)) << "missing file";
  escribir(ruta, R"({"root_base": "r00t", "CLAVE_BASE": "p<o>s"})");
  auto s = rutas::leerSecretos(ruta);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RootBase, "r00t");
  EXPECT_EQ(s->ClaveBase, "p<o>s");
  // Damaged, among them secrets that would read as empty passwords.
  for (const char* malo : {"", "{\"root_base\": 1}", "{\"root_base\": \"x\"", "\xff", "{}", "null", "[]",
                           "{\"root_base\": \"r00t\"}", "{\"root_base\": \"r00t\", \"clave_base\": \"\"}"}) {
    escribir(ruta, malo);
    EXPECT_FALSE(rutas::leerSecretos(ruta)) << malo;
  }
}

TEST(GuardarJSON, ConfiguracionPorOmisionYRegreso) {
  CarpetaTemporal t;
  std::string ruta = t / "servidor.json";
  // A default Configuracion writes just its two ports and the worker count; empty paths and zero
  // limits leave no key behind.
  ASSERT_TRUE(rutas::guardarJSON(ruta, rutas::jsonDe(rutas::Configuracion{})));
  auto texto = plataforma::leerArchivo(ruta);
  ASSERT_TRUE(texto);
  EXPECT_EQ(*texto, "{\n  \"puerto_web\": 8080,\n  \"puerto_base\": 3307,\n  \"trabajadores\": 4\n}\n");
  // The owner-only mode, 0600, is checked just where the system has POSIX permission bits.
  if (!plataforma::esWindows()) {
    EXPECT_EQ(std::filesystem::status(ruta).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  rutas::Configuracion c;
  c.PuertoWeb = 8081;
  c.MariaDB = "C:\\m<b>";
  ASSERT_TRUE(rutas::guardarJSON(ruta, rutas::jsonDe(c)));
  texto = plataforma::leerArchivo(ruta);
  EXPECT_EQ(*texto,
            "{\n  \"puerto_web\": 8081,\n  \"puerto_base\": 3307,\n  \"trabajadores\": 4,\n"
            "  \"mariadb\": \"C:\\\\m\\u003cb\\u003e\"\n}\n");
  auto leida = rutas::leerConfiguracion(ruta);
  ASSERT_TRUE(leida);
  EXPECT_EQ(leida->MariaDB, c.MariaDB);
  EXPECT_EQ(leida->PuertoWeb, 8081);
  // The web port's limits: written only when set, read back; a negative one is the default.
  c.MariaDB.clear();
  // With MariaDB cleared above, its key must vanish from the file while the two limits set here
  // appear.
  c.SegundosPHP = 300;
  c.MegasTemporales = 512;
  ASSERT_TRUE(rutas::guardarJSON(ruta, rutas::jsonDe(c)));
  EXPECT_EQ(*plataforma::leerArchivo(ruta),
            "{\n  \"puerto_web\": 8081,\n  \"puerto_base\": 3307,\n  \"trabajadores\": 4,\n"
            "  \"segundos_php\": 300,\n  \"megas_temporales\": 512\n}\n");
  leida = rutas::leerConfiguracion(ruta);
  ASSERT_TRUE(leida);
  EXPECT_EQ(leida->SegundosPHP, 300);
  EXPECT_EQ(leida->MegasTemporales, 512);
  EXPECT_EQ(leida->SegundosCuerpo, 0);
  escribir(ruta, R"({"segundos_escritura": -5})");
  EXPECT_EQ(rutas::leerConfiguracion(ruta)->SegundosEscritura, 0);
  // The logs' settings: the access log is on unless set to false, and only false is written.
  EXPECT_TRUE(rutas::leerConfiguracion(ruta)->RegistroAccesos);
  escribir(ruta, R"({"registro_accesos": false, "megas_logs": 50, "logs_guardados": 3})");
  leida = rutas::leerConfiguracion(ruta);
  ASSERT_TRUE(leida);
  EXPECT_FALSE(leida->RegistroAccesos);
  EXPECT_EQ(leida->MegasLogs, 50);
  EXPECT_EQ(leida->LogsGuardados, 3);
  ASSERT_TRUE(rutas::guardarJSON(ruta, rutas::jsonDe(*leida)));
  // The searched text ends with the closing brace, so it also fixes registro_accesos as the last
  // key.
  EXPECT_NE(plataforma::leerArchivo(ruta)->find("\"megas_logs\": 50,\n  \"logs_guardados\": 3,\n  \"registro_accesos\": false\n}"),
            std::string::npos);
  escribir(ruta, R"({"registro_accesos": "no"})");
  // The string "no" is not taken as false. The whole message is compared here, including the
  // reason after the colon.
  EXPECT_EQ(rutas::leerConfiguracion(ruta).error().mensaje(), ruta + " no es un JSON válido: registro_accesos debe ser true o false");
  // Only the file itself is in the folder: no temporary left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.fs()), {}), 1);
}

TEST(GuardarJSON, FallaSinDejarNadaAMedias) {
  CarpetaTemporal t;
  // The destination is a folder with something in it: the rename must fail, and neither the
  // folder's contents nor a temporary file may be left changed.
  std::filesystem::create_directories(t.fs() / "servidor.json");
  escribir(t / "servidor.json/dentro", "intacto");
  auto r = rutas::guardarJSON(t / "servidor.json", rutas::jsonDe(rutas::Configuracion{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(*plataforma::leerArchivo(t / "servidor.json/dentro"), "intacto");
  // The iterator does not descend, so the single entry counted is the servidor.json folder itself;
  // a leftover temporary would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.fs()), {}), 1);
  // A folder that does not exist: nothing is created.
  EXPECT_FALSE(rutas::guardarJSON(t / "no/existe.json", rutas::jsonDe(rutas::Configuracion{})));
  EXPECT_FALSE(std::filesystem::exists(t.fs() / "no"));
}

TEST(Clave, LargoYAlfabeto) {
  // The alphabet leaves out characters easily mistaken for each other: l, I, O, 0 and 1. That
  // gives 25 lowercase letters, 24 uppercase and 8 digits, 57 in all.
  const std::string alfabeto = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::set<char> vistos;
  for (int i = 0; i < 200; ++i) {
    auto k = rutas::clave(24);
    ASSERT_EQ(k.size(), 24u);
    for (char ch : k) {
      ASSERT_NE(alfabeto.find(ch), std::string::npos) << ch;
      vistos.insert(ch);
    }
  }
  // 4800 draws from 57 characters: every one shows up unless the draw is broken.
  EXPECT_EQ(vistos.size(), 57u);
  // Two equal results in a row would mean the generator restarts from the same state; by chance it
  // is one in 57 to the 24th power.
  EXPECT_NE(rutas::clave(24), rutas::clave(24));
  EXPECT_EQ(rutas::clave(0), "");
}
