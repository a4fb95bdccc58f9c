// The service program for the service manager tests: the real service logic, entered directly
// (outside the manager the dispatcher takes seconds to fail), with its event-log messages also
// copied to avisos.txt beside the base folder, because Wine keeps no event-log contents.
#include <fstream>

#include "plataforma/servicio.hpp"
#include "plataforma/sistema.hpp"
#include "servicio/servicio.hpp"
#include "servidor/servidor.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args = plataforma::argumentosDelPrograma(argc, argv);
  const std::string base = servicio::carpetaDeLaLinea(args);
  return plataforma::despacharServicio([&](plataforma::EnlaceServicio& enlace) {
    servidor::CorridaDelServidor corrida("desarrollo");
    return servicio::Execute(args, enlace, corrida, [&](const std::string& m) {
      plataforma::avisar(m);
      std::ofstream(base + "\\..\\avisos.txt", std::ios::app) << "Punto de venta: " << m << "\n";
    });
  });
}
