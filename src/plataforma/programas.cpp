// What the platform layer does the same way on every system, with the programs each system
// names in its own argument builders.
#include "plataforma/programas.hpp"

#include "comun/texto.hpp"
#include "plataforma/rescate.hpp"

namespace plataforma {

Salida correrPrograma(const std::string& nombre, const std::vector<std::string>& args) {
  auto salida = std::make_shared<comun::Memoria>();
  auto fin = ejecutar(comandoDelSistema(nombre, args), salida, salida, std::chrono::minutes(2));
  Salida s;
  s.texto = comun::recortar(salida->texto());
  if (!fin) s.error = fin.error().mensaje();
  else if (!fin->bien()) s.error = fin->texto();
  else s.bien = true;
  return s;
}

comun::Resultado<void> tareaDeRescate(bool poner, int minutos) {
  auto correr = [](const std::vector<std::string>& run) {
    return correrPrograma(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
  };
  auto fallo = [](const Salida& s) { return comun::falla(s.error + " " + s.texto); };
  if (poner) {
    // One of the same name goes first: systemd refuses a second unit by that name (Windows'
    // scheduler would replace it).
    if (auto quitada = tareaDeRescate(false); !quitada) return quitada;
    if (auto s = correr(argumentosRescate(true, minutos)[0]); !s.bien) return fallo(s);
    return {};
  }
  const auto runs = argumentosRescate(false);
  if (!correr(runs[0]).bien) return {};  // none there: nothing to remove
  if (auto s = correr(runs[1]); !s.bien) return fallo(s);
  return {};
}

}  // namespace plataforma
