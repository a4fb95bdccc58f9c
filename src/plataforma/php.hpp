#pragma once

#include <string>

#include "comun/error.hpp"

namespace plataforma {

/// The system user that runs the application's PHP (the workers and its console commands), as
/// php-fpm's pools run as www-data: POSIX, while this program runs as root, "puntodeventa", so
/// that a fault of the shop's application never runs code as root nor reaches the secrets, the
/// keys, the backups or the database's files. Otherwise, and on Windows, empty: the program's own
/// user (there, the system account, whose data folder the installation restricts).
std::string usuarioDePHP();

/// POSIX as root: makes that user when it is missing (a system user with a group of its own, no
/// home and no shell). Elsewhere nothing.
comun::Resultado<void> crearUsuarioDePHP();

/// Gives that user exactly what the application needs of the data folder, and nothing else:
/// passing through `datos` (root's, group of the user, 0710), its environment file `env` (the
/// user's, 0600: the application writes its key and the cloud's address there) and the whole of
/// `storage` (the user's, folders 0700, files 0600; links are never followed and a file with
/// more than one name is left as it is). Then checks, as that user, that it can write both.
/// Nothing to do while `usuarioDePHP()` is empty.
comun::Resultado<void> darAccesoAPHP(const std::string& datos, const std::string& env, const std::string& storage);

}  // namespace plataforma
