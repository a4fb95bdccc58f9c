#pragma once
// The scheduled rescue that brings the service back when an update leaves it stopped.

#include <string>
#include <vector>

#include "comun/error.hpp"

namespace plataforma {

/// The scheduled rescue that brings the service back when an update leaves it stopped.
inline constexpr const char* kRescate = "PuntoDeVenta-rescate";

/// The runs, program first, that make the rescue (`poner`) or remove it. Windows: powershell
/// registering a task that sets the service to start automatically and starts it, every
/// `minutos` for twelve hours from `minutos` after now; then schtasks asking for the task and
/// deleting it. systemd: a transient timer of the same name whose service enables and starts the
/// unit, with one firing every `minutos` for twelve hours; then systemctl asking whether the timer
/// runs and stopping it (a stopped transient timer is gone).
std::vector<std::vector<std::string>> argumentosRescate(bool poner, int minutos = 20);

/// Makes the rescue, replacing one of the same name, or removes it (success when there is
/// none). A failed run: its error and what it wrote.
comun::Resultado<void> tareaDeRescate(bool poner, int minutos = 20);

}  // namespace plataforma
