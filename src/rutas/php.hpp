#pragma once

#include <string>
#include <utility>
#include <vector>

#include "comun/error.hpp"
#include "comun/escritor.hpp"
#include "plataforma/proceso.hpp"
#include "rutas/rutas.hpp"

namespace rutas {

/// A PHP setting: directive and value.
using AjustePHP = std::pair<std::string, std::string>;

/// The PHP settings that depend on where the installation lives: the extension folder beside the
/// command-line PHP program, and its certificate bundle when "cacert.pem" is there. Looks at the
/// disk once per call.
std::vector<AjustePHP> ajustesPHP(const Rutas& r);

/// The arguments put in front of every PHP start: "-c" php.ini and "-d" directive=value per
/// setting (values keep their backslashes). None when the installation has no php.ini.
std::vector<std::string> argumentosPHP(const Rutas& r);

/// Rewrites php.ini with the installation's block at its end (everything from an older block
/// on is replaced). Nothing to do without a php.ini. Written atomically, mode 0644.
comun::Resultado<void> prepararPHPIni(const Rutas& r);

/// The marker line that opens the block.
inline constexpr const char* kMarcaPHPIni = "; ---- Rutas de esta instalación (las escribe «moskela instalar») ----";

/// An unstarted console command of the application: PHP, its arguments, "artisan" and `args`,
/// in the application's folder, with POS_DATOS naming the data folder.
plataforma::Comando comandoArtisan(const std::vector<std::string>& args, const Rutas& r);

/// The FastCGI worker for one address ("127.0.0.1:9101"): php-cgi with the PHP arguments, "-b"
/// and the address, in the application's folder, as one process that ends after 500 requests.
plataforma::Comando comandoPHPCGI(const std::string& direccion, const Rutas& r);

/// Runs a console command of the application to its end, its output (both streams) into
/// `salida`. Failure: "php artisan <args> falló: <motivo>", leaving out of the message the
/// argument at index `secreto` (a key that must never show).
comun::Resultado<void> correrArtisan(comun::EscritorPtr salida, const std::vector<std::string>& args, const Rutas& r,
                                     std::size_t secreto = static_cast<std::size_t>(-1));

}  // namespace rutas
