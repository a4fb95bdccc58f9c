#pragma once

namespace plataforma {

/// Whether a listening socket can be opened on 127.0.0.1 at the port (it is closed at once).
bool puertoLibre(int puerto);

/// Whether a listening socket can be opened on every interface at the port.
bool puertoLibreEnTodas(int puerto);

}  // namespace plataforma
