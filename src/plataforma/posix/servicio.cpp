#include <sys/stat.h>

#include <map>
#include <sstream>

#include "comun/escritor.hpp"
#include "plataforma/proceso.hpp"
#include "plataforma/servicio.hpp"

namespace plataforma {

std::string estadoServicio() {
  // Without systemd as init there is no service manager to register with.
  struct stat st {};
  if (stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return "no instalado";
  auto salida = std::make_shared<comun::Memoria>();
  Comando c{"systemctl", {"show", std::string(kServicio) + ".service", "--property=LoadState,ActiveState"}, {}, {}, 0};
  for (const char* d : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (stat(d, &st) == 0) c.programa = d;
  auto fin = ejecutar(c, salida, std::make_shared<comun::Descarte>());
  if (!fin || !fin->bien()) return "no se pudo consultar (¿como administrador?)";
  std::map<std::string, std::string> v;
  std::istringstream in(salida->texto());
  for (std::string linea; std::getline(in, linea);) {
    auto igual = linea.find('=');
    if (igual != std::string::npos) v[linea.substr(0, igual)] = linea.substr(igual + 1);
  }
  if (v["LoadState"] != "loaded") return "no instalado";
  const std::string& a = v["ActiveState"];
  if (a == "active" || a == "reloading") return "funcionando";
  if (a == "activating") return "arrancando";
  if (a == "deactivating") return "deteniéndose";
  if (a == "inactive" || a == "failed") return "detenido";
  return a;
}

}  // namespace plataforma
