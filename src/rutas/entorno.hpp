#pragma once

#include <string>

namespace rutas {

/// The value of `clave` in an environment file (the application's .env): trimmed, quotes
/// removed from both ends; empty when the file cannot be read or has no such key. Never fails.
std::string valorEnv(const std::string& ruta, const std::string& clave);

}  // namespace rutas
