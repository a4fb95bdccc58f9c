#pragma once

#include <string>
#include <vector>

namespace plataforma {

/// Whether a listening socket can be opened on 127.0.0.1 at the port (it is closed at once).
bool puertoLibre(int puerto);

/// Whether a listening socket can be opened on every interface at the port.
bool puertoLibreEnTodas(int puerto);

/// Whether the web server could use the port: nothing accepts connections at 127.0.0.1 there
/// (tried for at most 500 ms) and a listener on every interface can be opened. Blocks the caller.
bool webLibre(int puerto);

/// The computer's own IPv4 addresses, dotted, in the system's order of interfaces and addresses:
/// interfaces that are up and not loopback, without link-local ones (169.254/16). Never fails:
/// when the interfaces cannot be listed the list is empty.
std::vector<std::string> direccionesDeRed();

}  // namespace plataforma
