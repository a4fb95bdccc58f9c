#pragma once

#include <functional>
#include <string>
#include <vector>

#include "comun/error.hpp"
#include "comun/escritor.hpp"
#include "plataforma/administrador.hpp"
#include "plataforma/diario.hpp"
#include "plataforma/servicio.hpp"
#include "rutas/configuracion.hpp"
#include "rutas/rutas.hpp"

namespace servicio {

/// The base folder named by the program's own command line: the last "--carpeta" followed by
/// another argument; empty (the default folder) without one. Other spellings do not count.
std::string carpetaDeLaLinea(const std::vector<std::string>& argumentos);

/// The server's run as the program supplies it: the same one `moskela correr` runs
/// (servidor::CorridaDelServidor).
class Corrida {
 public:
  virtual ~Corrida() = default;
  /// Makes the server of the installation, its lines going to `destino`.
  virtual comun::Resultado<void> preparar(comun::EscritorPtr destino, const rutas::Rutas& r, const rutas::Configuracion& c) = 0;
  /// Runs it until `parar`, on threads of its own and the caller's; `alEstarListo` once its web
  /// port takes connections. Returns after the whole stop sequence.
  virtual comun::Resultado<void> correr(std::function<void()> alEstarListo) = 0;
  /// Ends the run (from any thread: the stop is handed to the run's own executor).
  virtual void parar() = 0;
  /// Has every log of the run open its file again (from any thread).
  virtual void reabrirBitacoras() = 0;
};

/// The service's run, on the thread the manager gives it: loads the installation named by the
/// program's command line `argumentos`, runs `corrida` (its log only in servidor.log), reports
/// start pending, running and stop pending through `enlace`, turns stop, shutdown and
/// pre-shutdown into the run's stop, and says why it ended: 0 stopped or ended well; its own 1
/// (installation not loaded), 2 (server not made), 3 (the run failed). Every failure also goes
/// to `avisar`. Returns only after the run's whole stop sequence.
plataforma::SalidaServicio Execute(const std::vector<std::string>& argumentos, plataforma::EnlaceServicio& enlace, Corrida& corrida,
                                   const std::function<void(const std::string&)>& avisar = plataforma::avisar);

/// The registration's facts from the installation: this program, the base and data folders, the
/// settings files that must stay readable, the web port. Fails when this program's path is unknown.
comun::Resultado<plataforma::DefinicionServicio> definicion(const rutas::Rutas& r, const rutas::Configuracion& c);

}  // namespace servicio
