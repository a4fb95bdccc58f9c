// The public key of the updates (the setting MOSKELA_CLAVE_ACTUALIZACIONES), alone in its file: a
// program that links a definition of its own (the update tests' builds) leaves this one out.
#include "actualizar/manifiesto.hpp"

#ifndef MOSKELA_CLAVE_ACTUALIZACIONES
#define MOSKELA_CLAVE_ACTUALIZACIONES ""
#endif

namespace actualizar {
const char* const kClavePublica = MOSKELA_CLAVE_ACTUALIZACIONES;
}
