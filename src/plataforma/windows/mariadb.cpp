#include "plataforma/mariadb.hpp"

namespace plataforma {

std::vector<std::string> lineasPropiasMyIni(const std::string&) { return {}; }

std::vector<std::string> carpetasPropiasBase(const std::string&) { return {}; }

std::vector<std::string> argumentosInstalarBase(const std::string&, const std::string& datosBase, const std::string&,
                                                int puerto) {
  // No root password here: any user of the computer can read a program's command line. It comes
  // with the start-up file at the first start, as on Linux, before the server takes connections.
  return {"--datadir=" + datosBase, "--port=" + std::to_string(puerto)};
}

}  // namespace plataforma
