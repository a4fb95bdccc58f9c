// The update state file, the request file and the summary that `estado` prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "actualizar/estado.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "apoyo/temporal.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the update state, its summary and the request file against real files in a temporary
// folder, so the exact text on disk counts as much as the values returned. Almacen supplies the
// paths; tests either write a file by hand and read it through the code under test, or let that
// code write and then inspect the result. The Actualizador gets just paths, a running version and
// a log kept in memory, which lets messages be checked too. Deleting the storage folder is how the
// write failures are provoked.
struct Almacen {
  CarpetaTemporal t;
  rutas::Rutas r;
  Almacen() {
    r.Storage = t / "storage";
    r.Datos = t / "datos";
    // An ofstream creates no folders and fails silently, so this one must exist before a state is
    // written by hand. Nothing is created under Datos; a test that needs downloads makes them
    // itself.
    fs::create_directories(comun::rutaFS(r.Storage) / "app");
  }
  // Opening truncates the old text, and the temporary stream closes at the end of the statement,
  // so the next read sees the whole new state.
  void escribir(const std::string& texto) { std::ofstream(comun::rutaFS(actualizar::archivoEstado(r))) << texto; }
};

}  // namespace

TEST(EstadoActualizacion, Resumen) {
  Almacen a;
  EXPECT_EQ(actualizar::resumenActualizacion(a.r), "sin revisar todavía");
  // A ready 1.2: its installer and, beside it, the manifest kept with it.
  const std::string descargas = comun::barras(a.r.Datos) + "/actualizaciones";  // as JSON takes it on Windows too
  fs::create_directories(descargas);
  std::ofstream(descargas + "/InstalarPuntoDeVenta-1.2.deb") << "instalador";
  std::ofstream(descargas + "/version.json") << R"({"version": "1.2", "archivo": "InstalarPuntoDeVenta-1.2.deb"})";
  std::ofstream(descargas + "/version.json.firma") << "firma";
  const std::string lista = R"({"estado":"lista","disponible":"1.2","se_instala":"03:30","archivo":")" + descargas +
                            R"(/InstalarPuntoDeVenta-1.2.deb"})";
  // Shared by three rows: a 9.9.9 installer absent from the downloads folder, a 9.9.9 that points
  // at the 1.2 installer which does exist, and a path outside that folder. A file being there is
  // not enough; it has to go with the version claimed.
  const std::string noEsta = "el estado dice que la versión 9.9.9 está bajada, pero no están su instalador y su manifiesto "
                             "firmado; se vuelve a bajar en la próxima revisión";
  // The detail of "al_dia" shows up just when it tells of a step back to an older version. An
  // unknown or absent estado falls into "falló: " plus the detail, while text that does not parse
  // reads like a missing file.
  struct Caso {
    std::string json, resumen;
  } casos[] = {
      {lista, "la versión 1.2 ya está bajada; se instala a las 03:30 (o con «moskela actualizar»)"},
      // What the state file alone says is not shown as fact.
      {R"({"estado":"lista","disponible":"9.9.9","se_instala":"03:30","archivo":")" + descargas + R"(/InstalarPuntoDeVenta-9.9.9.deb"})",
       noEsta},
      {R"({"estado":"lista","disponible":"9.9.9","se_instala":"03:30","archivo":")" + descargas + R"(/InstalarPuntoDeVenta-1.2.deb"})",
       noEsta},
      {R"({"estado":"lista","disponible":"9.9.9","se_instala":"03:30","archivo":"/tmp/InstalarPuntoDeVenta-9.9.9.deb"})", noEsta},
      {R"({"estado":"al_dia","detalle":"Actualizado el 2026-12-17 03:40: volvió de la versión 2.0 a la 1.0"})",
       "al día (el 2026-12-17 03:40 volvió de la versión 2.0 a la 1.0, anterior)"},
      {R"({"estado":"al_dia","detalle":"Actualizado el 2026-12-17 03:40"})", "al día"},
      // Control characters of the file never reach the console.
      {R"({"estado":"fallo","detalle":"x\u001b[31m\nFALSO\r"})", "falló: x?[31m?FALSO?"},
      {R"({"estado":"al_dia","otra":1})", "al día"},
      {R"({"estado":"sin_nube"})", "no busca (el servidor no está enlazado con la nube)"},
      {R"({"estado":"instalando","intento":"abc1234"})", "instalando la versión abc1234"},
      {R"({"estado":"descargando","disponible":"1.3"})", "bajando la versión 1.3"},
      {R"({"estado":"fallo","detalle":"sin red"})", "falló: sin red"},
      {R"({"estado":"fallo"})", "falló: "},
      {R"({"estado":"raro","detalle":"x"})", "falló: x"},
      {R"({})", "falló: "},
      {R"({"estado":"lista",)", "sin revisar todavía"},  // caught in the middle of a write
  };
  // The 1.2 download stays in place for the whole table, so a row's outcome depends on its JSON
  // alone.
  for (const auto& c : casos) {
    a.escribir(c.json);
    EXPECT_EQ(actualizar::resumenActualizacion(a.r), c.resumen) << c.json;
  }
}

TEST(EstadoActualizacion, GuardarSoloLoQueTieneValor) {
  Almacen a;
  auto log = std::make_shared<comun::Memoria>();
  actualizar::Actualizador u;
  u.rutas = a.r;
  u.actual = "abc1234";
  u.bitacora = std::make_shared<comun::Bitacora>(log);
  actualizar::EstadoActualizacion e;
  e.Detalle = "nota";
  auto guardado = u.guardarEstado(e);
  // The value comes from u.actual; the state passed in never set it.
  EXPECT_EQ(guardado.Instalada, "abc1234");
  // Pins key order, indentation and the final newline. An empty estado is still written, whereas
  // other empty fields, such as disponible, are left out.
  EXPECT_EQ(*plataforma::leerArchivo(actualizar::archivoEstado(a.r)),
            "{\n  \"instalada\": \"abc1234\",\n  \"estado\": \"\",\n  \"detalle\": \"nota\"\n}\n");
  EXPECT_EQ(u.leerEstado().Detalle, "nota");

  // A state that cannot be written is logged, and the caller carries on with it.
  fs::remove_all(comun::rutaFS(a.r.Storage));
  e.Estado = "al_dia";
  EXPECT_EQ(u.guardarEstado(e).Estado, "al_dia");
  EXPECT_NE(log->texto().find("No se pudo guardar el estado de la actualización: "), std::string::npos);
}

TEST(EstadoActualizacion, PedidosDeActualizar) {
  Almacen a;
  auto log = std::make_shared<comun::Memoria>();
  actualizar::Actualizador u;
  u.rutas = a.r;
  u.actual = "abc1234";
  u.bitacora = std::make_shared<comun::Bitacora>(log);
  EXPECT_FALSE(u.tomarPedido());

  ASSERT_TRUE(actualizar::pedirActualizacion("consola", a.r));
  ASSERT_TRUE(actualizar::pedirActualizacion("consola", a.r));  // two requests count as one
  // Read before the request is taken, because taking it deletes the file.
  auto texto = *plataforma::leerArchivo(actualizar::archivoPedido(a.r));
  // The raw string needs its x delimiter: the pattern holds a parenthesis followed by a quote,
  // which would end a plain one. The time may end in Z or in an offset, so the test passes in any
  // time zone.
  EXPECT_TRUE(std::regex_match(texto, std::regex(R"x(\{\n  "pedido_en": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",\n  "pedido_por": "consola"\n\}\n)x")))
      << texto;
  EXPECT_TRUE(u.tomarPedido());
  EXPECT_FALSE(u.tomarPedido());
  EXPECT_NE(log->texto().find("Pidieron actualizar ahora."), std::string::npos);

  // Any content counts, even none.
  std::ofstream(comun::rutaFS(actualizar::archivoPedido(a.r)));
  EXPECT_TRUE(u.tomarPedido());
  EXPECT_FALSE(fs::exists(comun::rutaFS(actualizar::archivoPedido(a.r))));

  // Without the storage folder the request fails with the write error.
  fs::remove_all(comun::rutaFS(a.r.Storage));
  EXPECT_FALSE(actualizar::pedirActualizacion("consola", a.r));
}
