#pragma once
// The system's own programs (systemctl, ufw, netsh, icacls, schtasks, powershell) as the
// platform layer runs them. Inside the platform layer only.

#include <string>
#include <vector>

#include "plataforma/proceso.hpp"

namespace plataforma {

/// What a system program did: whether it ended well, how it ended otherwise, what it wrote.
struct Salida {
  bool bien = false;
  std::string error;  ///< how it ended, when it did not end well
  std::string texto;  ///< standard output and error together, trimmed
};

/// The command that runs the system program `nombre` with `args`. POSIX: its path among the
/// system's folders, in the C locale (its messages are read); Windows: by name.
Comando comandoDelSistema(const std::string& nombre, const std::vector<std::string>& args);

/// Runs it (never through a shell) for at most two minutes, its output captured.
Salida correrPrograma(const std::string& nombre, const std::vector<std::string>& args);

}  // namespace plataforma
