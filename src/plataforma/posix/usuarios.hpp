#pragma once

// The system's users, for the POSIX side of the platform layer only.
#include <sys/types.h>

#include <string>

#include "comun/error.hpp"

namespace plataforma {

struct UsuarioDelSistema {
  uid_t uid;
  gid_t gid;  ///< its own group
};

/// The user of that name; an error in Spanish when there is none.
comun::Resultado<UsuarioDelSistema> usuarioDelSistema(const std::string& nombre);

}  // namespace plataforma
