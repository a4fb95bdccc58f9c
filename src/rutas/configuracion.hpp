#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "comun/error.hpp"
#include "rutas/rutas.hpp"

namespace rutas {

/// The settings in servidor.json.
struct Configuracion {
  int PuertoWeb = 8080;
  int PuertoBase = 3307;
  int Trabajadores = 4;
  std::string PHP;
  std::string PHPCGI;
  std::string MariaDB;
  std::string App;
  std::string Pantallas;
  /// The cloud address `enlazar` offers; empty: kNubePorOmision.
  std::string Nube;
  /// The web port's limits, in seconds (0: the default): a request's header (15), the next
  /// bytes of its body (60), PHP's next bytes (120), a write of the answer without progress
  /// (60), a kept-alive connection's wait for its next request (120).
  int SegundosCabecera = 0;
  int SegundosCuerpo = 0;
  int SegundosPHP = 0;
  int SegundosEscritura = 0;
  int SegundosOcioso = 0;
  /// The least pace of a request body once its first 60 s have passed, in bytes a second on
  /// average (0: 500).
  int BytesPorSegundoCuerpo = 0;
  /// Disk space, in MiB, that request bodies and answers waiting for their clients may take in
  /// all (0: 1024).
  int MegasTemporales = 0;
  /// Client connections open at once, in all and from one address (0: a quarter of the
  /// descriptors the program may open, and half of that).
  int ConexionesMaximas = 0;
  int ConexionesPorCliente = 0;
  /// After an update starts installing, the rescue brings the service back every this many
  /// minutes for twelve hours (0: 20).
  int MinutosRescate = 0;
  /// A log of the program's past this many MiB is rotated (0: 10), and this many generations of
  /// it are kept, all but the newest compressed (0: 5).
  int MegasLogs = 0;
  int LogsGuardados = 0;
  /// Whether each request is written to logs/accesos.log.
  bool RegistroAccesos = true;
};

/// The cloud's public address, offered by `enlazar` when servidor.json names no other ("nube").
inline constexpr const char* kNubePorOmision = "https://nube.puntodeventa.app";

/// The two database passwords in secretos.json.
struct Secretos {
  std::string RootBase;
  std::string ClaveBase;
};

/// Reads servidor.json over the defaults: a missing file gives the defaults; keys match without
/// regard to letter case; null keeps the default; unknown keys are ignored; a port of 0 and
/// workers of 0 or less take their defaults. Bad JSON or a value of the wrong type gives
/// "<ruta> no es un JSON válido: <motivo>"; other read errors come back unchanged.
comun::Resultado<Configuracion> leerConfiguracion(const std::string& ruta);

/// Reads secretos.json. Read and decode errors come back unchanged; a file without both passwords
/// ("{}", "null", a key missing or empty) is an error too: such secrets are damaged.
comun::Resultado<Secretos> leerSecretos(const std::string& ruta);

/// The records as the system writes them (overrides omitted when empty).
nlohmann::ordered_json jsonDe(const Configuracion& c);
nlohmann::ordered_json jsonDe(const Secretos& s);

/// Writes a record in the system's JSON file form, atomically, a new file with mode 0600.
comun::Resultado<void> guardarJSON(const std::string& ruta, const nlohmann::ordered_json& registro);

/// A random password of `largo` characters from the 57-character alphabet (no 0, 1, l, I, O),
/// drawn from the system's cryptographic source. When that source fails the program ends.
std::string clave(std::size_t largo);

/// The layout and the settings for the `carpeta` option; the secrets are not read.
struct Carga {
  Rutas r;
  Configuracion c;
};
comun::Resultado<Carga> cargar(const std::string& carpeta);

}  // namespace rutas
