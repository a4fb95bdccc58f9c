#pragma once
// The data folder restricted to administrators (Windows: icacls; POSIX: owner root, 0700/0600).

#include <string>
#include <vector>

#include "comun/error.hpp"

namespace plataforma {

/// Restricts the data folder to administrators, then checks that `leer` can still be read.
comun::Resultado<void> protegerDatos(const std::string& datos, const std::vector<std::string>& leer);

/// The runs that restrict the data folder (Windows: the two icacls runs; POSIX: none, it is
/// done in the process).
std::vector<std::vector<std::string>> argumentosProteger(const std::string& datos);

}  // namespace plataforma
