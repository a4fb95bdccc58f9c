// The updater's decisions: when to install, the installation's steps and their failures, the
// outcome after a restart, and the loop's timing on a clock the test moves. The backup, the
// rescue and the installer are the updater's actions; here they are the test's own and record
// their calls (the suite's name says so), because this is about the order and the outcomes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "actualizar/manifiesto.hpp"
#include "actualizar/estado.hpp"
#include "comun/escritor.hpp"
#include "comun/texto.hpp"
#include "apoyo/firmas.hpp"
#include "plataforma/archivos.hpp"
#include "rutas/configuracion.hpp"
#include "apoyo/temporal.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::chrono::system_clock::time_point hora(int h, int m, int dia = 17) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = dia;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

struct Caso {
  CarpetaTemporal t;
  Llaves llaves;
  std::shared_ptr<comun::Memoria> log = std::make_shared<comun::Memoria>();
  actualizar::Actualizador a;
  std::chrono::system_clock::time_point cuando = hora(3, 31);
  std::vector<std::string> llamadas;
  bool respaldoFalla = false, rescateFalla = false, instaladorFalla = false;
  std::function<void()> alRespaldar;  // what happens to the files while the backup runs
  int enCurso = 0;                    // how many more times the installation is said to run

  Caso() {
    a.rutas = rutas::nuevasRutas(t.ruta(), rutas::Configuracion{});
    fs::create_directories(a.rutas.Storage + "/app");
    a.actual = "1.0";
    a.bitacora = std::make_shared<comun::Bitacora>(log);
    a.ahora = [this] { return cuando; };
    a.nube = [] { return std::string(); };
    a.verificar = [this](std::string_view m, std::string_view f) {
      return actualizar::VerificarCon(llaves.publica(), m, f, ".deb");
    };
    a.enCurso = [this](const std::string& identidad) {
      llamadas.push_back("¿en curso? " + identidad);
      return enCurso-- > 0;
    };
    a.respaldar = [this]() -> comun::Resultado<void> {
      llamadas.push_back("respaldar");
      if (alRespaldar) alRespaldar();
      if (respaldoFalla) return comun::falla("la base no contestó");
      return {};
    };
    a.rescate = [this](bool poner) -> comun::Resultado<void> {
      llamadas.push_back(poner ? "rescate" : "sin rescate");
      if (rescateFalla && poner) return comun::falla("schtasks falló");
      return {};
    };
    a.instalador = [this](const std::string& ruta) -> comun::Resultado<std::string> {
      llamadas.push_back("instalar " + fs::path(ruta).filename().string());
      if (instaladorFalla) return comun::falla("no se encontró");
      return std::string("4242 1");
    };
  }
  // The signed manifest of version `version` kept beside its download, as a check leaves it.
  void manifiesto(const std::string& version, const std::string& archivo, const std::string& contenido,
                  const Llaves& firma) {
    const std::string m = fmt::format(R"({{"version": "{}", "archivo": "{}", "sha256": "{}", "tamano": {}}})", version, archivo,
                                      sha256(contenido), contenido.size());
    std::ofstream(a.descargas() + "/version.json") << m;
    std::ofstream(a.descargas() + "/version.json.firma") << firma.firmar(m);
  }
  // The loop for `cuantas` passes of a minute on a clock the test moves (each pass takes a
  // moment): the passes at which the cloud was asked (here: no cloud).
  // Its sleeps pass at once, moving its time on by what was asked and a moment more, for
  // `cuantas` passes.
  struct RelojDePasadas final : comun::Reloj {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::time_point{} + 1000h;
    int cuantas = 0;
    int pasada = 0;
    std::chrono::steady_clock::time_point ahora() const override { return t; }
    std::chrono::system_clock::time_point fecha() const override { return std::chrono::system_clock::now(); }
    boost::asio::awaitable<bool> dormir(comun::Cancelacion, std::chrono::steady_clock::duration d) const override {
      auto* yo = const_cast<RelojDePasadas*>(this);
      yo->t += d + 5ms;
      co_return ++yo->pasada <= cuantas;
    }
  };
  std::vector<int> pasadas(int cuantas) {
    auto reloj = std::make_shared<RelojDePasadas>();
    reloj->cuantas = cuantas;
    std::vector<int> revisiones;
    a.reloj = reloj;
    a.nube = [&] {
      revisiones.push_back(reloj->pasada);
      return std::string();
    };
    boost::asio::io_context io;
    auto fin = boost::asio::co_spawn(io, a.correr(comun::Cancelacion()), boost::asio::use_future);
    io.run();
    fin.get();
    a.reloj = nullptr;
    a.nube = [] { return std::string(); };
    return revisiones;
  }
  // Version 2.0 ready, and then its installer started to install `intento`.
  actualizar::EstadoActualizacion instalando(const std::string& intento) {
    auto e = lista();
    e.Estado = "instalando";
    e.Intento = intento;
    return a.guardarEstado(e);
  }
  // A version 2.0 downloaded and ready.
  actualizar::EstadoActualizacion lista() {
    fs::create_directories(a.descargas());
    const std::string ruta = a.descargas() + "/InstalarPuntoDeVenta-2.0.deb";
    std::ofstream(ruta) << "instalador";
    manifiesto("2.0", "InstalarPuntoDeVenta-2.0.deb", "instalador", llaves);
    actualizar::EstadoActualizacion e;
    e.Estado = "lista";
    e.Disponible = "2.0";
    e.Archivo = ruta;
    e.Sha256 = sha256("instalador");
    e.SeInstala = "03:30";
    return a.guardarEstado(e);
  }
};

}  // namespace

TEST(InstalarConAccionesDePrueba, CuandoToca) {
  Caso c;
  auto e = c.lista();
  struct Fila {
    int h, m;
    bool pedido;
    std::string intento, intentoEn;
    bool toca;
  };
  const std::string hace5h = actualizar::textoRFC3339(hora(3, 31) - 5h);
  const std::string hace7h = actualizar::textoRFC3339(hora(3, 31) - 7h);
  const Fila filas[] = {
      {3, 29, false, "", "", false}, {3, 30, false, "", "", true},  {4, 29, false, "", "", true},
      {4, 30, false, "", "", false}, {14, 0, false, "", "", false}, {14, 0, true, "", "", true},
      // The same version tried less than 6 hours ago waits, even on request; an older attempt
      // or another version does not; a time that does not read never holds it back.
      {3, 31, true, "2.0", hace5h, false}, {3, 31, false, "2.0", hace7h, true}, {3, 31, false, "1.5", hace5h, true},
      {3, 31, false, "2.0", "ayer", true},
  };
  for (const auto& f : filas) {
    c.cuando = hora(f.h, f.m);
    auto x = e;
    x.Intento = f.intento;
    x.IntentoEn = f.intentoEn;
    if (f.h == 3 && f.m == 31 && f.intentoEn == hace5h) c.cuando = hora(3, 31);
    EXPECT_EQ(c.a.tocaInstalar(f.pedido, x), f.toca) << f.h << ":" << f.m << " pedido " << f.pedido << " " << f.intento << " " << f.intentoEn;
  }
  auto sinArchivo = e;
  sinArchivo.Archivo.clear();
  EXPECT_FALSE(c.a.tocaInstalar(true, sinArchivo));
  auto alDia = e;
  alDia.Estado = "al_dia";
  EXPECT_FALSE(c.a.tocaInstalar(true, alDia));
}

TEST(InstalarConAccionesDePrueba, PasosYSusFallas) {
  struct Fila {
    const char* que;
    std::function<void(Caso&, actualizar::EstadoActualizacion&)> preparar;
    std::vector<std::string> llamadas;
    std::string estado, detalle;
  };
  const Fila filas[] = {
      {"all goes well", [](Caso&, actualizar::EstadoActualizacion&) {},
       {"respaldar", "rescate", "instalar InstalarPuntoDeVenta-2.0.deb"}, "instalando", ""},
      {"the installer altered on disk",
       [](Caso&, actualizar::EstadoActualizacion& e) { std::ofstream(e.Archivo, std::ios::app) << "!"; },
       {}, "fallo", "el instalador bajado ya no coincide con su huella; se vuelve a bajar"},
      {"the backup fails", [](Caso& c, actualizar::EstadoActualizacion&) { c.respaldoFalla = true; }, {"respaldar"}, "fallo",
       "no se pudo respaldar la base antes de actualizar: la base no contestó"},
      {"the rescue cannot be made", [](Caso& c, actualizar::EstadoActualizacion&) { c.rescateFalla = true; },
       {"respaldar", "rescate"}, "fallo", "no se pudo dejar la red de seguridad: schtasks falló"},
      {"the installer does not start", [](Caso& c, actualizar::EstadoActualizacion&) { c.instaladorFalla = true; },
       {"respaldar", "rescate", "instalar InstalarPuntoDeVenta-2.0.deb", "sin rescate"}, "fallo",
       "el instalador no arrancó: no se encontró"},
      // The state is a record, never an instruction: what it names is installed only when the
      // signed manifest kept beside the download names the same.
      {"a forged state naming an unsigned package of its own",
       [](Caso& c, actualizar::EstadoActualizacion& e) {
         const std::string otro = c.a.descargas() + "/InstalarPuntoDeVenta-6.6.6.deb";
         std::ofstream(otro) << "paquete del atacante";
         e.Disponible = "6.6.6";
         e.Archivo = otro;
         e.Sha256 = sha256("paquete del atacante");
       },
       {}, "fallo", "el estado de la actualización no es el de su manifiesto firmado: no se instala"},
      {"a forged state naming a file outside the downloads folder",
       [](Caso& c, actualizar::EstadoActualizacion& e) {
         const std::string otro = c.t.ruta() + "/InstalarPuntoDeVenta-2.0.deb";
         std::ofstream(otro) << "instalador";
         e.Archivo = otro;
       },
       {}, "fallo", "el estado de la actualización no es el de su manifiesto firmado: no se instala"},
      {"no signed manifest beside the download",
       [](Caso& c, actualizar::EstadoActualizacion&) { fs::remove(c.a.descargas() + "/version.json.firma"); },
       {}, "fallo", "el instalador bajado no tiene a su lado su manifiesto firmado; se vuelve a bajar"},
      {"a kept manifest signed by another key, naming the attacker's package",
       [](Caso& c, actualizar::EstadoActualizacion& e) {
         std::ofstream(e.Archivo) << "paquete del atacante";
         c.manifiesto("2.0", "InstalarPuntoDeVenta-2.0.deb", "paquete del atacante", Llaves());
         e.Sha256 = sha256("paquete del atacante");
       },
       {}, "fallo",
       "el manifiesto guardado con el instalador no vale (la firma de la actualización no es válida: no se instala); se vuelve a bajar"},
      {"the package swapped while the backup ran",
       [](Caso& c, actualizar::EstadoActualizacion& e) {
         c.alRespaldar = [ruta = e.Archivo] { std::ofstream(ruta) << "paquete del atacante"; };
       },
       {"respaldar", "rescate", "sin rescate"}, "fallo", "el instalador bajado ya no coincide con su huella; se vuelve a bajar"},
  };
  for (const auto& f : filas) {
    Caso c;
    auto e = c.lista();
    f.preparar(c, e);
    c.a.instalarYa(e);
    auto despues = c.a.leerEstado();
    EXPECT_EQ(c.llamadas, f.llamadas) << f.que;
    EXPECT_EQ(despues.Estado, f.estado) << f.que;
    EXPECT_EQ(despues.Detalle, f.detalle) << f.que;
    EXPECT_EQ(despues.Intento, e.Disponible) << f.que;
    EXPECT_EQ(despues.IntentoEn, actualizar::textoRFC3339(c.cuando)) << f.que;
    if (f.estado == "fallo") {
      EXPECT_NE(c.log->texto().find("No se instaló la actualización: " + f.detalle), std::string::npos) << f.que;
    } else {
      EXPECT_NE(c.log->texto().find("Instalando la versión 2.0: primero un respaldo de la base…"), std::string::npos);
      EXPECT_NE(c.log->texto().find("Instalador de la versión 2.0 en marcha: el servicio se reinicia en un momento."), std::string::npos);
      EXPECT_EQ(*plataforma::leerArchivo(c.a.descargas() + "/instalacion-en-curso"), "4242 1");
    }
  }
  Caso alterado;
  auto e = alterado.lista();
  std::ofstream(e.Archivo, std::ios::app) << "!";
  alterado.a.instalarYa(e);
  EXPECT_FALSE(fs::exists(e.Archivo)) << "deleted, so that the next check downloads it again";
}

TEST(InstalarConAccionesDePrueba, AlArrancar) {
  {
    Caso c;  // the installation took: up to date, the downloads and the rescue gone
    auto e = c.lista();
    e.Estado = "instalando";
    e.Intento = "1.0";
    e.IntentoEn = "2026-12-17T03:31:00Z";
    c.a.guardarEstado(e);
    c.cuando = hora(3, 40);
    c.a.alArrancar();
    auto x = c.a.leerEstado();
    EXPECT_EQ(x.Estado, "al_dia");
    EXPECT_EQ(x.Detalle, "Actualizado el 2026-12-17 03:40");
    EXPECT_EQ(x.Intento, "1.0");
    EXPECT_EQ(x.IntentoEn, "2026-12-17T03:31:00Z");
    EXPECT_TRUE(x.Archivo.empty() && x.Disponible.empty());
    EXPECT_TRUE(fs::is_empty(c.a.descargas()));
    EXPECT_EQ(c.llamadas, std::vector<std::string>{"sin rescate"});
    EXPECT_NE(c.log->texto().find("Actualizado a la versión 1.0."), std::string::npos);
  }
  {
    Caso c;  // another version still runs
    auto e = c.lista();
    e.Estado = "instalando";
    e.Intento = "2.0";
    c.a.guardarEstado(e);
    c.a.alArrancar();
    auto x = c.a.leerEstado();
    EXPECT_EQ(x.Estado, "fallo");
    EXPECT_EQ(x.Detalle, "La instalación de la versión 2.0 no se completó; se vuelve a intentar en la próxima madrugada.");
    EXPECT_EQ(x.Archivo, e.Archivo);
    EXPECT_NE(c.log->texto().find("La actualización a la versión 2.0 no quedó instalada: sigue la 1.0."), std::string::npos);
  }
  {
    Caso c;  // a ready version is saved again as it was, with the running version
    auto e = c.lista();
    c.a.actual = "1.1";
    c.a.alArrancar();
    auto x = c.a.leerEstado();
    EXPECT_EQ(x.Estado, "lista");
    EXPECT_EQ(x.Instalada, "1.1");
    EXPECT_EQ(x.Archivo, e.Archivo);
    EXPECT_TRUE(c.llamadas.empty());
  }
  {
    // Up to date, with a download the start could not delete (on Windows the installer that
    // started this version still runs then): the next pass removes it.
    Caso c;
    actualizar::EstadoActualizacion e;
    e.Estado = "al_dia";
    c.a.guardarEstado(e);
    fs::create_directories(c.a.descargas());
    std::ofstream(fs::path(c.a.descargas()) / "InstalarPuntoDeVenta-1.0.exe") << "instalador";
    EXPECT_FALSE(c.a.vuelta(comun::Cancelacion(), false));
    EXPECT_TRUE(fs::is_empty(c.a.descargas()));
  }
  {
    Caso c;  // nothing saved yet: nothing written
    c.a.alArrancar();
    EXPECT_FALSE(fs::exists(actualizar::archivoEstado(c.a.rutas)));
  }
}

TEST(InstalarConAccionesDePrueba, LaVueltaYSusTiempos) {
  // A pass a minute on a clock the test moves (each pass takes a moment): the first check on
  // the second pass, then one on the first pass after each further 30 minutes; a request is
  // taken at the next pass, asks the cloud at once and installs outside the window.
  Caso c;
  c.cuando = hora(10, 0);
  EXPECT_EQ(c.pasadas(70), (std::vector<int>{2, 32, 62}));

  // A request: taken at once, the cloud asked (here unreachable: the ready version stays ready)
  // and installed at 14:00.
  c.lista();
  c.a.nube = [] { return std::string("http://127.0.0.1:1"); };
  ASSERT_TRUE(actualizar::pedirActualizacion("consola", c.a.rutas));
  c.cuando = hora(14, 0);
  EXPECT_TRUE(c.a.vuelta(comun::Cancelacion(), false));
  EXPECT_EQ(c.a.leerEstado().Estado, "instalando");
  EXPECT_NE(c.log->texto().find("Pidieron actualizar ahora."), std::string::npos);
}

TEST(InstalarConAccionesDePrueba, UnEstadoFalsificadoNoInstalaNada) {
  // A state file written by someone else (the application's storage is the application's):
  // "lista", a version of its own and a package outside the downloads folder, with its digest.
  // Nothing is installed, with a request or without one, in the morning window or out of it.
  for (bool pedido : {true, false}) {
    for (int h : {3, 14}) {
      Caso c;
      const std::string paquete = c.t.ruta() + "/InstalarPuntoDeVenta-6.6.6.deb";
      std::ofstream(paquete) << "paquete del atacante";
      std::ofstream(actualizar::archivoEstado(c.a.rutas))
          << R"({"instalada": "1.0", "estado": "lista", "disponible": "6.6.6", "archivo": ")" << comun::barras(paquete) << R"(", "sha256": ")"
          << sha256("paquete del atacante") << R"(", "se_instala": "03:30"})";
      if (pedido) {
        ASSERT_TRUE(actualizar::pedirActualizacion("consola", c.a.rutas));
      }
      c.a.nube = [] { return std::string("http://127.0.0.1:1"); };  // a failed check leaves it "lista"
      c.cuando = hora(h, 31);
      c.a.vuelta(comun::Cancelacion(), false);
      for (const auto& l : c.llamadas) EXPECT_EQ(l.rfind("instalar", 0), std::string::npos) << l;
      auto e = c.a.leerEstado();
      EXPECT_EQ(e.Estado, h == 3 || pedido ? "fallo" : "lista") << pedido << " " << h;
      if (e.Estado == "fallo") {
        EXPECT_EQ(e.Detalle, "el instalador bajado no tiene a su lado su manifiesto firmado; se vuelve a bajar");
      }
    }
  }
}

TEST(InstalarConAccionesDePrueba, AlArrancarMientrasLaInstalacionSigue) {
  {
    // The old version started again while its installation runs: rescue and state stay as they
    // are until the installation has ended; then the outcome is settled.
    Caso c;
    c.instalando("2.0");
    ASSERT_TRUE(plataforma::escribirArchivo(c.a.descargas() + "/instalacion-en-curso", "4242 1\n", 0600));
    const auto antes = *plataforma::leerArchivo(actualizar::archivoEstado(c.a.rutas));
    c.enCurso = 2;
    EXPECT_FALSE(c.a.alArrancar());
    EXPECT_FALSE(c.a.alArrancar(false));
    EXPECT_EQ(*plataforma::leerArchivo(actualizar::archivoEstado(c.a.rutas)), antes);
    EXPECT_EQ(c.llamadas, (std::vector<std::string>{"¿en curso? 4242 1", "¿en curso? 4242 1"}));
    EXPECT_TRUE(c.a.alArrancar(false));
    EXPECT_EQ(c.llamadas.back(), "sin rescate");
    EXPECT_EQ(c.a.leerEstado().Estado, "fallo");
    const std::string log = c.log->texto();
    const std::string espera = "La instalación de la versión 2.0 sigue en marcha: su resultado se anota cuando termine.";
    EXPECT_NE(log.find(espera), std::string::npos) << log;
    EXPECT_EQ(log.find(espera), log.rfind(espera)) << "said once";
  }
  {
    // The version that was installed settles at once, even while its installation ends.
    Caso c;
    c.instalando("1.0");
    c.enCurso = 5;
    EXPECT_TRUE(c.a.alArrancar());
    EXPECT_EQ(c.llamadas, std::vector<std::string>{"sin rescate"});
    EXPECT_EQ(c.a.leerEstado().Estado, "al_dia");
  }
  {
    // While it waits, the loop checks nothing: the first check comes on the pass after the
    // outcome was settled, not on the second pass.
    Caso c;
    c.instalando("2.0");
    c.enCurso = 3;
    EXPECT_EQ(c.pasadas(5), std::vector<int>{4});
    EXPECT_EQ(c.a.leerEstado().Estado, "sin_nube");
  }
}

TEST(InstalarConAccionesDePrueba, LoQueSeAnotaAlArrancar) {
  {
    // A step back to an older signed version is said as it is.
    Caso c;
    c.a.actual = "2.0";
    auto e = c.lista();
    e.Estado = "instalando";
    e.Intento = "1.0";
    c.a.guardarEstado(e);  // written by 2.0
    c.a.actual = "1.0";
    c.cuando = hora(3, 40);
    c.a.alArrancar();
    auto x = c.a.leerEstado();
    EXPECT_EQ(x.Estado, "al_dia");
    EXPECT_EQ(x.Detalle, "Actualizado el 2026-12-17 03:40: volvió de la versión 2.0 a la 1.0");
    EXPECT_NE(c.log->texto().find("La versión volvió de la 2.0 a la 1.0, más antigua, como la publicó la nube."), std::string::npos);
    EXPECT_EQ(c.log->texto().find("Actualizado a la versión"), std::string::npos);
    EXPECT_EQ(actualizar::resumenActualizacion(c.a.rutas), "al día (el 2026-12-17 03:40 volvió de la versión 2.0 a la 1.0, anterior)");
  }
  {
    // A download that a kill cut: no download runs after a start.
    Caso c;
    fs::create_directories(c.a.descargas());
    std::ofstream(c.a.descargas() + "/InstalarPuntoDeVenta-3.0.deb.parcial") << "medio";
    actualizar::EstadoActualizacion e;
    e.Estado = "descargando";
    e.Disponible = "3.0";
    c.a.guardarEstado(e);
    c.a.alArrancar();
    auto x = c.a.leerEstado();
    EXPECT_EQ(x.Estado, "fallo");
    EXPECT_EQ(x.Detalle,
              "La descarga de la versión 3.0 quedó cortada al detenerse el servidor; se vuelve a bajar en la próxima revisión.");
    EXPECT_FALSE(fs::exists(c.a.descargas() + "/InstalarPuntoDeVenta-3.0.deb.parcial"));
  }
}

TEST(InstalarConAccionesDePrueba, OrdenDeVersiones) {
  struct Fila {
    const char *a, *b;
    int orden;
  };
  const Fila filas[] = {{"1.9", "1.10", -1}, {"1.10", "1.9", 1},  {"2.0", "2.0", 0},   {"2.0.1", "2.0", 1},
                        {"9.1.0", "9.2.0", -1}, {"01.2", "1.2", 0}, {"1.2a", "1.2b", -1}, {"10", "9", 1}};
  for (const auto& f : filas) EXPECT_EQ(actualizar::compararVersiones(f.a, f.b), f.orden) << f.a << " " << f.b;
}
