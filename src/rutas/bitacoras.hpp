#pragma once

#include <cstdint>
#include <string>

#include "comun/error.hpp"
#include "comun/escritor.hpp"

namespace rutas {

/// How the program's logs are rotated. A log past `limite` bytes is renamed `<log>.1`, which
/// stays plain (a child that still writes to it loses nothing); at the next rotation it becomes
/// `<log>.2.gz`, and so on up to `<log>.<guardadas>.gz`, the oldest then deleted. `limite` 0:
/// never rotated.
struct Rotacion {
  std::uint64_t limite = 10ull << 20;
  int guardadas = 5;
};

/// The rotation of this process's logs, from the settings; the default until it is set.
void ponerRotacion(Rotacion r);
Rotacion rotacion();

/// Every log writer of this process opens its file again, by its name: after another program
/// moved it away (SIGHUP's usual meaning). Safe from any thread; a file that cannot be opened
/// again loses its lines until the next reopening, and the log then says how many.
void reabrirBitacoras();

/// Rotates this process's logs that have passed the limit, by the size of the file (children
/// write into some of them directly, past the count their writer keeps).
void revisarBitacoras();

/// Rotates a log that another program writes (MariaDB's own) when it has passed the limit;
/// true when it was moved away, and the program must then be told to open it again.
comun::Resultado<bool> rotarAjena(const std::string& ruta);

}  // namespace rutas
