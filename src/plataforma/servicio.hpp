#pragma once

#include <string>

namespace plataforma {

/// The service's name with the system's service manager.
inline constexpr const char* kServicio = "PuntoDeVenta";

/// The state of the "PuntoDeVenta" service as `estado` shows it: "funcionando", "detenido",
/// "arrancando", "deteniéndose", another state's number, "no instalado", or the reason it could
/// not be asked. Never fails. POSIX: systemd's view of PuntoDeVenta.service ("no instalado" on a
/// computer without systemd).
std::string estadoServicio();

}  // namespace plataforma
