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

#include "actualizar/estado.hpp"
#include "comun/escritor.hpp"
#include "firmas.hpp"
#include "rutas/configuracion.hpp"
#include "temporal.hpp"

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
  std::shared_ptr<comun::Memoria> log = std::make_shared<comun::Memoria>();
  actualizar::Actualizador a;
  std::chrono::system_clock::time_point cuando = hora(3, 31);
  std::vector<std::string> llamadas;
  bool respaldoFalla = false, rescateFalla = false, instaladorFalla = false;

  Caso() {
    a.rutas = rutas::nuevasRutas(t.ruta(), rutas::Configuracion{});
    fs::create_directories(a.rutas.Storage + "/app");
    a.actual = "1.0";
    a.bitacora = std::make_shared<comun::Bitacora>(log);
    a.ahora = [this] { return cuando; };
    a.nube = [] { return std::string(); };
    a.respaldar = [this]() -> comun::Resultado<void> {
      llamadas.push_back("respaldar");
      if (respaldoFalla) return comun::falla("la base no contestó");
      return {};
    };
    a.rescate = [this](bool poner) -> comun::Resultado<void> {
      llamadas.push_back(poner ? "rescate" : "sin rescate");
      if (rescateFalla && poner) return comun::falla("schtasks falló");
      return {};
    };
    a.instalador = [this](const std::string& ruta) -> comun::Resultado<void> {
      llamadas.push_back("instalar " + fs::path(ruta).filename().string());
      if (instaladorFalla) return comun::falla("no se encontró");
      return {};
    };
  }
  // A version 2.0 downloaded and ready.
  actualizar::EstadoActualizacion lista() {
    fs::create_directories(a.descargas());
    const std::string ruta = a.descargas() + "/InstalarPuntoDeVenta-2.0.deb";
    std::ofstream(ruta) << "instalador";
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
    EXPECT_EQ(despues.Intento, "2.0") << f.que;
    EXPECT_EQ(despues.IntentoEn, actualizar::textoRFC3339(c.cuando)) << f.que;
    if (f.estado == "fallo") {
      EXPECT_NE(c.log->texto().find("No se instaló la actualización: " + f.detalle), std::string::npos) << f.que;
    } else {
      EXPECT_NE(c.log->texto().find("Instalando la versión 2.0: primero un respaldo de la base…"), std::string::npos);
      EXPECT_NE(c.log->texto().find("Instalador de la versión 2.0 en marcha: el servicio se reinicia en un momento."), std::string::npos);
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
  auto t = std::chrono::steady_clock::time_point{} + 1000h;
  int pasada = 0, detener = 70;
  std::vector<int> revisiones;
  c.a.reloj = [&t] { return t; };
  c.a.nube = [&] {
    revisiones.push_back(pasada);
    return std::string();
  };
  c.a.esperar = [&](comun::Cancelacion, std::chrono::steady_clock::duration d) -> boost::asio::awaitable<bool> {
    t += d + 5ms;
    ++pasada;
    co_return pasada <= detener;
  };
  boost::asio::io_context io;
  auto fin = boost::asio::co_spawn(io, c.a.correr(comun::Cancelacion()), boost::asio::use_future);
  io.run();
  fin.get();
  EXPECT_EQ(revisiones, (std::vector<int>{2, 32, 62}));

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
