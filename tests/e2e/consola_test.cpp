// The command line as a user meets it: the built moskela, copied into an installation's
// programa folder, run with real arguments.
#include <gtest/gtest.h>

#include <fstream>

#include "apoyo/corrida.hpp"
#include "apoyo/temporal.hpp"

namespace fs = std::filesystem;

namespace {

// Compared whole with what the program writes to its error output, so a change in spacing or in
// the final newline breaks the tests that use it.
const std::string kUso =
    "Servidor de la sucursal (punto de venta)\n"
    "\n"
    "  moskela instalar            deja todo listo y arranca el servicio\n"
    "  moskela enlazar URL LLAVE   baja todo de la nube (la llave la da «Negocio» en la nube)\n"
    "  moskela estado              cómo está\n"
    "  moskela iniciar | detener   el servicio\n"
    "  moskela respaldar           una copia de la base ahora\n"
    "  moskela correr              todo en esta ventana (lo mismo que hace el servicio)\n"
    "  moskela desinstalar         quita el servicio; los datos se quedan\n"
    "  moskela puerto              en qué puerto quedó la web\n"
    "  moskela actualizar          instala ya la versión nueva (si no, se instala sola de madrugada)\n"
    "\n"
    "  --carpeta C:\\PuntoDeVenta        si no está arriba de la carpeta del programa\n";

// An installation in a temporary folder with the program in base/programa.
struct Instalacion {
  // Must stay the first member: base and programa are built from it, and members are initialised
  // in the order they are declared.
  CarpetaTemporal t;
  fs::path base = t.fs() / "PuntoDeVenta";
  fs::path programa = base / "programa" / "moskela";

  Instalacion() {
    fs::create_directories(base / "programa");
    fs::create_directories(base / "datos");
    // A real copy, because the program finds its installation from where its own file lies.
    fs::copy_file(MOSKELA, programa);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts. A second call replaces the contents.
  void configuracion(const std::string& json) { std::ofstream(base / "datos" / "servidor.json") << json; }
  // With no folder given the program runs in the temporary folder, which is what relative values
  // of --carpeta are resolved against.
  Corrida correr(const std::vector<std::string>& args, const fs::path& carpeta = {}) {
    return correrPrograma(programa.string(), args, carpeta.empty() ? t.fs() : carpeta);
  }
};

}  // namespace

TEST(Consola, SinPalabraMuestraElUso) {
  Instalacion i;
  auto r = i.correr({});
  // Code 2 marks a command line that can't be understood; failures while carrying out a word give
  // 1.
  EXPECT_EQ(r.codigo, 2);
  EXPECT_EQ(r.error, kUso);
  EXPECT_EQ(r.salida, "");
}

TEST(Consola, PuertoPorOmisionSinSaltoDeLinea) {
  Instalacion i;
  auto r = i.correr({"puerto"});
  EXPECT_EQ(r.codigo, 0) << r.error;
  EXPECT_EQ(r.salida, "8080");
}

TEST(Consola, LaBaseEstaDosNivelesArribaDelPrograma) {
  Instalacion i;
  i.configuracion(R"({"puerto_web": 8124})");
  EXPECT_EQ(i.correr({"puerto"}).salida, "8124");
  // Started through a link from elsewhere, the link is resolved first.
  fs::create_directories(i.t.fs() / "otra" / "bin");
  // Two levels up from the link is "otra", which has no settings, so 8124 can only come from the
  // place the link points to.
  fs::create_symlink(i.programa, i.t.fs() / "otra" / "bin" / "moskela");
  auto r = correrPrograma((i.t.fs() / "otra" / "bin" / "moskela").string(), {"puerto"}, i.t.fs());
  EXPECT_EQ(r.salida, "8124") << r.error;
}

TEST(Consola, OpcionCarpeta) {
  Instalacion i;
  // A value may begin with a hyphen: the argument after --carpeta is taken as its value even when
  // it looks like an option.
  fs::create_directories(i.t.fs() / "-empieza-con-guion" / "datos");
  std::ofstream(i.t.fs() / "-empieza-con-guion" / "datos" / "servidor.json") << R"({"puerto_web": 8201})";
  fs::create_directories(i.t.fs() / "rel" / "datos");
  std::ofstream(i.t.fs() / "rel" / "datos" / "servidor.json") << R"({"puerto_web": 8202})";
  struct Caso {
    std::vector<std::string> args;
    std::string salida;
  };
  // One or two hyphens, and a value after a space or an equals sign, mean the same. --forzar takes
  // no value, so the option after it is still read. The installation itself has no settings, so
  // each port shows which folder was used.
  const Caso casos[] = {
      {{"puerto", "--carpeta", "-empieza-con-guion"}, "8201"},
      {{"puerto", "-carpeta", (i.t.fs() / "-empieza-con-guion").string()}, "8201"},
      {{"puerto", "--carpeta=rel"}, "8202"},
      {{"puerto", "-carpeta=./rel/../rel"}, "8202"},
      {{"puerto", "--forzar", "--carpeta", "rel"}, "8202"},
  };
  for (const auto& c : casos) {
    auto r = i.correr(c.args);
    EXPECT_EQ(r.codigo, 0) << c.args[2] << ": " << r.error;
    EXPECT_EQ(r.salida, c.salida) << c.args[2];
  }
}

TEST(Consola, OpcionAntesDeLaPalabraNoEsPalabra) {
  Instalacion i;
  // The word must be the first argument; here that place is taken by an option, so the usage is
  // shown although "puerto" comes later.
  auto r = i.correr({"--carpeta", i.base.string(), "puerto"});
  EXPECT_EQ(r.codigo, 2);
  EXPECT_EQ(r.error, kUso);
}

TEST(Consola, OpcionesMalasYAyuda) {
  Instalacion i;
  auto ayuda = i.correr({"puerto", "-h"});
  EXPECT_EQ(ayuda.codigo, 0);
  // Asking for help succeeds, yet the text goes to the error output, as it does for a mistake.
  EXPECT_EQ(ayuda.error,
            "Opciones de puerto:\n"
            "  -carpeta texto\n    \tdónde está instalado (por omisión, arriba de la carpeta del programa)\n"
            "  -forzar\n    \tal enlazar: borra lo de este servidor y baja todo de nuevo\n");
  auto mala = i.correr({"puerto", "--nada"});
  EXPECT_EQ(mala.codigo, 2);
  // The option was typed with two hyphens and is reported with one. rfind with position 0 tests
  // only the beginning, so the list of options that follows may grow.
  EXPECT_EQ(mala.error.rfind("opción desconocida: -nada\nOpciones de puerto:\n", 0), 0u) << mala.error;
  auto sinValor = i.correr({"puerto", "--carpeta"});
  EXPECT_EQ(sinValor.codigo, 2);
  EXPECT_NE(sinValor.error.find("-carpeta"), std::string::npos);
  EXPECT_EQ(sinValor.salida, "");
}

TEST(Consola, ConfiguracionDanada) {
  Instalacion i;
  i.configuracion("{ no es json");
  // "version" answers without needing the settings, so it works even when they are damaged.
  auto version = i.correr({"version"});
  EXPECT_EQ(version.codigo, 0) << version.error;
  EXPECT_EQ(version.salida, "desarrollo\n");

  std::string ruta = (i.base / "datos" / "servidor.json").string();
  // The unknown word also gives 1 here, not 2: the settings are read before the word is looked up.
  // With good settings the same word gets the usage and 2.
  for (std::string palabra : {"estado", "puerto", "no-existe"}) {
    auto r = i.correr({palabra});
    EXPECT_EQ(r.codigo, 1) << palabra;
    // The parser's own explanation follows the colon, so only the fixed beginning and the closing
    // newline are checked.
    EXPECT_EQ(r.error.rfind("Error: " + ruta + " no es un JSON válido: ", 0), 0u) << palabra << ": " << r.error;
    EXPECT_EQ(r.error.back(), '\n');
  }
}

// These machines have no systemd as init: the service words say so, before any settings are read.
TEST(Consola, SinAdministradorDeServicios) {
  if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "this computer runs systemd";
  Instalacion i;
  // Damaged on purpose: had a service word read it, the error would be the one about invalid JSON.
  i.configuracion("{ no es json");
  const std::string sin = "esta computadora no tiene administrador de servicios: el servidor corre con «moskela correr»";
  auto r = i.correr({"iniciar"});
  EXPECT_EQ(r.codigo, 1);
  EXPECT_EQ(r.error, "Error: " + sin + "\n");
  r = i.correr({"detener"});
  // Stopping or removing what doesn't exist counts as done, so these give 0 with a notice on the
  // normal output, while starting fails with 1.
  EXPECT_EQ(r.codigo, 0) << r.error;
  EXPECT_EQ(r.salida, sin + ": no hay servicio que detener.\n");
  r = i.correr({"desinstalar"});
  EXPECT_EQ(r.codigo, 0) << r.error;
  EXPECT_EQ(r.salida, sin + ": no hay servicio que quitar.\n");
  EXPECT_TRUE(fs::exists(i.base / "datos" / "servidor.json"));
}

TEST(Consola, PalabraDesconocidaConConfiguracionBuenaOAusente) {
  Instalacion i;
  EXPECT_EQ(i.correr({"Puerto"}).codigo, 2) << "words match exactly, case included";
  i.configuracion("{}");
  auto r = i.correr({"no-existe"});
  EXPECT_EQ(r.codigo, 2);
  EXPECT_EQ(r.error, kUso);
}

TEST(Consola, EnlazarPreguntaSoloSinArgumentos) {
  Instalacion i;
  const std::string uso = "Error: uso: moskela enlazar https://nube.puntodeventa.app NEG-xxxxxxxx\n";
  // No arguments: both asked for; Enter takes the default address, and an empty key is refused.
  auto preguntado = correrPrograma(i.programa.string(), {"enlazar"}, i.t.fs(), "\n\n");
  EXPECT_EQ(preguntado.codigo, 1);
  // The two questions run together because the line break after an answer is echoed by a terminal,
  // and here the input is piped.
  EXPECT_EQ(preguntado.salida,
            "Dirección de la nube [https://nube.puntodeventa.app]: Llave de enlace (la da «Negocio» en la nube): ");
  EXPECT_EQ(preguntado.error, uso);
  // One argument: no questions, and the key is missing.
  auto uno = correrPrograma(i.programa.string(), {"enlazar", "https://otra.nube"}, i.t.fs(), "NEG-12345678\n");
  EXPECT_EQ(uno.codigo, 1);
  // The key waiting on the input is ignored: one argument is enough to turn the questions off, and
  // the missing key is then an error.
  EXPECT_EQ(uno.salida, "");
  EXPECT_EQ(uno.error, uso);
  // Both answered, with the address from the settings as the default: on to the installation.
  i.configuracion(R"({"nube": "https://mi.nube"})");
  auto contestado = correrPrograma(i.programa.string(), {"enlazar"}, i.t.fs(), "\nNEG-12345678\n");
  EXPECT_EQ(contestado.salida.rfind("Dirección de la nube [https://mi.nube]: ", 0), 0u) << contestado.salida;
  // Getting as far as the missing secrets file shows that the address and the key were accepted.
  EXPECT_EQ(contestado.error, "Error: falta " + (i.base / "datos" / "secretos.json").string() + ": corre primero la instalación\n");
}
