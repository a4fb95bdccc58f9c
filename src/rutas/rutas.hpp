#pragma once

#include <string>

#include "comun/error.hpp"
#include "comun/escritor.hpp"

namespace rutas {

struct Configuracion;

/// The eighteen full paths of one installation, all derived from the base folder: `programa`
/// for what is shipped, `datos` for what the shop produces. Five can be replaced from the settings.
struct Rutas {
  std::string Base;
  std::string Programa;
  std::string Datos;
  std::string App;
  std::string Pantallas;
  std::string PHP;
  std::string PHPCGI;
  std::string PHPIni;  ///< empty when programa/php/php.ini does not exist
  std::string BinBase;
  std::string DatosBase;
  std::string MyIni;
  std::string ClienteBase;
  std::string Env;
  std::string Storage;
  std::string CachePHP;  ///< opcache's compiled scripts on disk, which a new worker starts from
  std::string Logs;
  std::string Respaldos;
  std::string Config;
  std::string Secretos;

  /// A database tool in `BinBase`: "mariadbd" → BinBase/mariadbd (".exe" added on Windows).
  std::string binBase(const std::string& nombre) const;
};

/// The base folder: the `carpeta` option made absolute, or, without it, the folder two levels
/// above the running executable (which lies in `programa`), links resolved.
comun::Resultado<std::string> carpetaBase(const std::string& opcion);

/// Fills the layout from the base folder and the settings' overrides (taken as written). Never fails.
Rutas nuevasRutas(const std::string& base, const Configuracion& c);

/// The writer appending to a log file, its folder created first (0700, the file 0600): one per
/// file in the process, rotated by size (rutas/bitacoras.hpp). Never fails: while the file
/// cannot be opened, its lines are lost and counted as lost.
comun::EscritorPtr bitacoraEn(const std::string& ruta);

}  // namespace rutas
