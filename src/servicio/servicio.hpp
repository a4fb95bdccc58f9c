#pragma once

#include <functional>
#include <string>
#include <vector>

#include "comun/error.hpp"
#include "plataforma/servicio.hpp"
#include "rutas/configuracion.hpp"

namespace servicio {

/// The base folder named by the program's own command line: the last "--carpeta" followed by
/// another argument; empty (the default folder) without one. Other spellings do not count.
std::string carpetaDeLaLinea(const std::vector<std::string>& argumentos);

/// The service's run, on the thread the manager gives it: loads the installation named by the
/// program's command line `argumentos`, runs the server as `correr` does (its log only in
/// servidor.log), reports start pending, running and stop pending through `enlace`, turns stop,
/// shutdown and pre-shutdown into the run's cancellation, and says why it ended: 0 stopped or
/// ended well; its own 1 (installation not loaded), 2 (server not made), 3 (the run failed).
/// Every failure also goes to `avisar`. Returns only after the run's whole stop sequence.
/// `version` is the program's build version.
plataforma::SalidaServicio Execute(const std::vector<std::string>& argumentos, plataforma::EnlaceServicio& enlace,
                                   const std::string& version,
                                   const std::function<void(const std::string&)>& avisar = plataforma::avisar);

/// The registration's facts from the installation: this program, the base and data folders, the
/// settings files that must stay readable, the web port. Fails when this program's path is unknown.
comun::Resultado<plataforma::DefinicionServicio> definicion(const rutas::Rutas& r, const rutas::Configuracion& c);

}  // namespace servicio
