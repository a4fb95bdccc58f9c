/*
 * Keeps the updater's record and the "update now" request as two JSON files in the storage folder,
 * and turns the record into one line for people. One table of fields drives both loading and
 * saving, so a field is added in a single place. A request is a file that one side writes and the
 * updater consumes by deleting it. The summary starts from the loaded record but checks a "lista"
 * state against the downloads folder before repeating it. Problems reading the record end as an
 * empty state instead of an exception.
 */
#include "actualizar/estado.hpp"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "comun/rutas_fs.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/sistema.hpp"
#include "rutas/configuracion.hpp"

namespace actualizar {

namespace {

// Ties a JSON key to its member through a pointer to member, so reading and writing cannot
// disagree on a name.
struct Campo {
  const char* clave;
  std::string EstadoActualizacion::*miembro;
  bool siempre;  // written even when empty
};

// The order here is the order of the keys in the file, as saving uses an ordered object. A member
// missing from this table is neither saved nor loaded.
const Campo kCampos[] = {
    {"instalada", &EstadoActualizacion::Instalada, true},   {"disponible", &EstadoActualizacion::Disponible, false},
    {"estado", &EstadoActualizacion::Estado, true},         {"detalle", &EstadoActualizacion::Detalle, false},
    {"revisado_en", &EstadoActualizacion::RevisadoEn, false}, {"se_instala", &EstadoActualizacion::SeInstala, false},
    {"archivo", &EstadoActualizacion::Archivo, false},      {"sha256", &EstadoActualizacion::Sha256, false},
    {"intento", &EstadoActualizacion::Intento, false},      {"intento_en", &EstadoActualizacion::IntentoEn, false},
};

}  // namespace

std::string archivoEstado(const rutas::Rutas& r) { return comun::unir(r.Storage, "app", "actualizacion.json"); }
std::string archivoPedido(const rutas::Rutas& r) { return comun::unir(r.Storage, "app", "actualizar-ahora.json"); }

// The offset is written by hand to get the colon. The sign is taken off first so that the
// divisions work on a positive number: -21600 seconds gives "-06:00" and 20700 gives "+05:45".
std::string textoRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  const std::tm local = plataforma::horaLocal(s);
  const long desfase = plataforma::desfaseUTC(s);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  if (desfase == 0) return std::string(base) + "Z";
  char signo = desfase < 0 ? '-' : '+';
  long a = desfase < 0 ? -desfase : desfase;
  return fmt::format("{}{}{:02}:{:02}", base, signo, a / 3600, (a % 3600) / 60);
}

// The flag tells whether the file held valid JSON, not whether it held a state: `[]` gives empty
// fields and true. Unknown keys and values that are not strings are skipped.
std::pair<EstadoActualizacion, bool> leerEstadoActualizacion(const rutas::Rutas& r) {
  EstadoActualizacion e;
  auto texto = plataforma::leerArchivo(archivoEstado(r));
  if (!texto) return {e, false};
  // With exceptions turned off, damaged text comes back as a discarded value.
  auto j = nlohmann::json::parse(*texto, nullptr, false);
  if (j.is_discarded()) return {e, false};
  if (j.is_object())
    for (const auto& c : kCampos) {
      auto it = j.find(c.clave);
      // Anyone who can write the application's storage can write this file: what it holds
      // reaches the log and estado without a control character.
      if (it != j.end() && it->is_string()) e.*c.miembro = comun::sinControles(it->get<std::string>());
    }
  return {e, true};
}

EstadoActualizacion Actualizador::leerEstado() const { return leerEstadoActualizacion(rutas).first; }

// Returns the state with `Instalada` filled in even when the write fails, so the caller can go on
// with it.
EstadoActualizacion Actualizador::guardarEstado(EstadoActualizacion e) const {
  e.Instalada = actual;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Leaving out an empty optional field loses nothing: loading gives an empty string for a missing
  // key.
  for (const auto& c : kCampos)
    if (c.siempre || !(e.*c.miembro).empty()) j[c.clave] = e.*c.miembro;
  auto escrito = rutas::guardarJSON(archivoEstado(rutas), j);
  if (!escrito && bitacora) bitacora->error("No se pudo guardar el estado de la actualización: {}", escrito.error().mensaje());
  return e;
}

// Only the file's existence counts; its contents are not read. A failed existence check counts as
// no request.
bool Actualizador::tomarPedido() const {
  const std::string ruta = archivoPedido(rutas);
  std::error_code ec;
  if (!std::filesystem::exists(comun::rutaFS(ruta), ec)) return false;
  (void)plataforma::borrar(ruta);
  if (bitacora) bitacora->escribir("Pidieron actualizar ahora.");
  return true;
}

// The path is fixed, so several requests made before the updater looks count as one.
comun::Resultado<void> pedirActualizacion(const std::string& quien, const rutas::Rutas& r) {
  nlohmann::ordered_json j;
  j["pedido_en"] = textoRFC3339(std::chrono::system_clock::now());
  j["pedido_por"] = quien;
  return rutas::guardarJSON(archivoPedido(r), j);
}

namespace {

// Whether the ready version the state names is really there: its installer in the downloads
// folder beside the manifest kept with it, which names that version and that file. (The
// installation verifies the signature again; this only keeps estado from showing as fact what
// the state file alone says.)
bool bajadaDeVerdad(const rutas::Rutas& r, const EstadoActualizacion& e) {
  // Both paths are normalised as text, without following links, so that "." or ".." cannot make
  // them differ or match wrongly. The installer must be directly in the folder: one in a subfolder
  // is refused.
  const auto descargas = comun::rutaFS(carpetaDescargas(r)).lexically_normal();
  const auto archivo = comun::rutaFS(e.Archivo).lexically_normal();
  std::error_code ec;
  if (archivo.parent_path() != descargas || !std::filesystem::is_regular_file(archivo, ec) ||
      !std::filesystem::is_regular_file(descargas / kFirmaGuardada, ec))
    return false;
  auto texto = plataforma::leerArchivo(comun::textoRuta(descargas / kManifiestoGuardado));
  if (!texto || texto->size() > kLimiteManifiesto) return false;
  auto j = nlohmann::json::parse(*texto, nullptr, false);
  // Also covers text that did not parse, and must come first because value() throws on anything
  // but an object.
  if (!j.is_object()) return false;
  // The null default makes a missing key compare unequal instead of throwing. The manifest names
  // the file without its folder, so only the last part of the path is compared.
  return j.value("version", nlohmann::json()) == e.Disponible &&
         j.value("archivo", nlohmann::json()) == comun::textoRuta(archivo.filename());
}

}  // namespace

std::string resumenActualizacion(const rutas::Rutas& r) {
  auto [e, leido] = leerEstadoActualizacion(r);
  if (!leido) return "sin revisar todavía";
  if (e.Estado == "lista") {
    if (!bajadaDeVerdad(r, e))
      return fmt::format("el estado dice que la versión {} está bajada, pero no están su instalador y su manifiesto firmado; "
                         "se vuelve a bajar en la próxima revisión",
                         e.Disponible);
    return fmt::format("la versión {} ya está bajada; se instala a las {} (o con «moskela actualizar»)", e.Disponible, e.SeInstala);
  }
  // The note's prefix "Actualizado el " is 15 bytes long, so the date runs from byte 15 to where
  // `kVolvio` starts, and the older server's version is what follows it. Without both pieces the
  // answer is the plain "al día".
  if (e.Estado == "al_dia") {
    // The cloud may have published an older version: a step back is said, never shown as an
    // update.
    if (auto v = e.Detalle.find(kVolvio); e.Detalle.rfind("Actualizado el ", 0) == 0 && v != std::string::npos)
      return fmt::format("al día (el {} volvió de la versión {}, anterior)", e.Detalle.substr(15, v - 15),
                         e.Detalle.substr(v + std::string_view(kVolvio).size()));
    return "al día";
  }
  if (e.Estado == "sin_nube") return "no busca (el servidor no está enlazado con la nube)";
  if (e.Estado == "instalando") return "instalando la versión " + e.Intento;
  if (e.Estado == "descargando") return "bajando la versión " + e.Disponible;
  // Any state not named above ends here, so a new state needs its own case or it will be shown as
  // a failure.
  return "falló: " + e.Detalle;
}

}  // namespace actualizar
