/*
 * Builds the Windows arguments for creating the database from data folder, root password and port;
 * the other two lists are empty on this platform.
 */
#include "plataforma/mariadb.hpp"

namespace plataforma {

std::vector<std::string> lineasPropiasMyIni(const std::string&) { return {}; }

std::vector<std::string> carpetasPropiasBase(const std::string&) { return {}; }

std::vector<std::string> argumentosInstalarBase(const std::string&, const std::string& datosBase,
                                                const std::string& claveRoot, int puerto) {
  return {"--datadir=" + datosBase, "--password=" + claveRoot, "--port=" + std::to_string(puerto)};
}

}  // namespace plataforma
