#pragma once

#include <string>

#include "comun/error.hpp"
#include "rutas/configuracion.hpp"

namespace instalar {

/// Writes the application's .env: the database and address entries are forced to this
/// installation's values (in place when present), default entries are added when missing, and
/// every other line stays as it was and where it was. A missing file counts as empty; one that
/// exists but cannot be read is an error and nothing is written. Written atomically, mode 0600.
comun::Resultado<void> prepararEnv(const std::string& ruta, const rutas::Secretos& s, const rutas::Configuracion& c);

}  // namespace instalar
