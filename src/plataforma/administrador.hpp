#pragma once
// The system's service manager: registering, starting, stopping, asking and removing the
// service (Windows' SCM; systemd's units and systemctl).

#include <chrono>
#include <string>
#include <vector>

#include "comun/error.hpp"

namespace plataforma {

/// Is there a service manager to register with? Windows: always; POSIX: systemd runs as init.
bool hayAdministradorDeServicios();

/// What registering the service needs from the installation.
struct DefinicionServicio {
  std::string programa;              ///< the running program's full path
  std::string base;                  ///< the base folder, the service's --carpeta
  std::string datos;                 ///< the data folder, restricted to administrators
  std::vector<std::string> leer;     ///< files that must stay readable after the restriction
  int puertoWeb = 0;                 ///< opened in the firewall (TCP), with 17778 (UDP)
  std::chrono::milliseconds espera = std::chrono::seconds(120);  ///< for a state change
};

/// Registers the service or refreshes the registration, sets what happens when it fails,
/// opens the firewall, restricts the data folder, starts it and waits until it runs.
comun::Resultado<void> instalarServicio(const DefinicionServicio& d);
/// Starts the registered service and waits until it runs.
comun::Resultado<void> iniciarServicio(std::chrono::milliseconds espera = std::chrono::seconds(120));
/// Stops it and waits; success when it is not registered.
comun::Resultado<void> detenerServicio(std::chrono::milliseconds espera = std::chrono::seconds(120));
/// Stops and removes it and its firewall rules; the data stays.
comun::Resultado<void> desinstalarServicio();
/// The state of the service as `estado` shows it: "funcionando", "detenido", "arrancando",
/// "deteniéndose", another state's number, "no instalado", or the reason it could not be asked.
/// Never fails.
std::string estadoServicio();

/// The message of a wait that ran out: "el servicio no cambió de estado en 2m0s: revisa …".
std::string sinCambioDeEstado(std::chrono::milliseconds espera);

/// The service's command line as the manager stores it (program, "correr", "--carpeta", base),
/// each part quoted by the system's convention so that it splits back into the same four parts.
std::string lineaDelServicio(const std::string& programa, const std::string& base);

}  // namespace plataforma
