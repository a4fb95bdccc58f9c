#pragma once
// A downloaded installer started outside the service, and whether it still runs.

#include <string>

#include "comun/error.hpp"

namespace plataforma {

/// Starts a downloaded installer and lets it go on by itself, never waiting for it. Windows: the
/// program with "/S", outside the program's job, in a process group of its own, without console
/// (without leaving the job when the job does not allow it). Linux: `dpkg -i` on the package in a
/// transient unit of systemd, outside the service's control group, so that restarting the service
/// does not end it; without systemd, in a session of its own. Its output is appended to
/// `bitacora` (Linux). The answer tells the running installation to `instalacionEnCurso`: its
/// process and when that process began (empty under systemd, where the unit's name tells it).
comun::Resultado<std::string> correrInstalador(const std::string& ruta, const std::string& bitacora);

/// Whether the installation that `correrInstalador` told by `identidad` still runs. systemd: its
/// unit is active; otherwise that process runs and began when it did (a number reused by another
/// process is not it). Never fails: what cannot be told is not running.
bool instalacionEnCurso(const std::string& identidad);

}  // namespace plataforma
