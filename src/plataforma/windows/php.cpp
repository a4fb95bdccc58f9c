#include "plataforma/php.hpp"

namespace plataforma {

// PHP runs as the service's account; the installation restricts the data folder (icacls).
std::string usuarioDePHP() { return {}; }
comun::Resultado<void> crearUsuarioDePHP() { return {}; }
comun::Resultado<void> darAccesoAPHP(const std::string&, const std::string&, const std::string&) { return {}; }

}  // namespace plataforma
