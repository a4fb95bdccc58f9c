#pragma once

#include <string>
#include <vector>

namespace plataforma {

/// What the MariaDB programs need on this system beyond the common option files and command
/// lines. Windows needs nothing more; on POSIX the server gets a socket of the instance's own
/// (never the system instance's) and a temporary folder of its own (bootstrap servers sharing
/// /tmp lose each other's temporary tables), runs as root when started by root, and Debian's
/// mariadb-install-db takes its settings from the option file.

/// Lines added at the end of the server option file; `carpeta` is the folder that holds it.
std::vector<std::string> lineasPropiasMyIni(const std::string& carpeta);

/// Folders those lines name, made before the option file is written.
std::vector<std::string> carpetasPropiasBase(const std::string& carpeta);

/// The arguments of mariadb-install-db, which runs in the option file's folder. Paths already in
/// the option files' form.
std::vector<std::string> argumentosInstalarBase(const std::string& myIni, const std::string& datosBase,
                                                const std::string& claveRoot, int puerto);

}  // namespace plataforma
