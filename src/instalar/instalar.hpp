#pragma once

#include <functional>
#include <string>
#include <utility>

#include "comun/error.hpp"
#include "comun/escritor.hpp"
#include "rutas/configuracion.hpp"
#include "rutas/rutas.hpp"

namespace instalar {

/// Which ports are free; the real checks by default, others in tests.
struct Sondas {
  std::function<bool(int)> webLibre;
  std::function<bool(int)> puertoLibre;
};
Sondas sondasReales();

/// The web ports tried, in order, when the configured one is taken.
inline constexpr int kPuertosWeb[] = {8080, 8081, 8088, 8181, 8282, 8383, 8484, 8585};

/// The settings with a free web port and a free database port (the configured ones when free),
/// each move told on `progreso`. Never fails.
rutas::Configuracion elegirPuertos(const comun::EscritorPtr& progreso, rutas::Configuracion c, const Sondas& sondas = sondasReales());

/// The first installation, safe to run again: folders, php.ini, servidor.json (ports chosen
/// only when it does not exist), secretos.json, the database, .env, the application key and the
/// schema. Returns the settings as they end up, also on failure (with the error).
std::pair<rutas::Configuracion, comun::Resultado<void>> instalar(const comun::EscritorPtr& progreso, const rutas::Rutas& r,
                                                                 rutas::Configuracion c, const Sondas& sondas = sondasReales());

/// Links this branch with the cloud through the application's "pos:enlazar", with a database
/// for it (the running one, or one of its own for the time of the command). The key never
/// appears in a message.
comun::Resultado<void> enlazar(const std::string& nube, const std::string& llave, bool forzar,
                               const comun::EscritorPtr& salida, const rutas::Rutas& r, const rutas::Configuracion& c);

/// The running server's health text: GET /salud on 127.0.0.1 at the web port, at most 5 s
/// in all, the body (up to 64 KiB) trimmed, whatever the status. Blocks the caller.
comun::Resultado<std::string> salud(const rutas::Configuracion& c);

}  // namespace instalar
