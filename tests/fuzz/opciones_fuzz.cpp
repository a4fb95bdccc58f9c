// The command line: arguments separated by NUL bytes, through the same reading as the program's
// words (options first, then the options of a word).
#include <cstdint>
#include <string>
#include <vector>

#include "comun/opciones.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  std::vector<std::string> args;
  std::string actual;
  for (std::size_t i = 0; i < n; ++i) {
    if (datos[i] == 0) {
      args.push_back(actual);
      actual.clear();
    } else {
      actual += static_cast<char>(datos[i]);
    }
  }
  args.push_back(actual);
  static const std::vector<comun::DefOpcion> defs = {
      {"carpeta", false, "la carpeta de la instalación"}, {"forzar", true, "sin preguntar"}, {"puerto", false, "el puerto"}};
  auto ordenados = comun::opcionesPrimero(args);
  auto o = comun::leerOpciones(defs, ordenados);
  if (o.estado == comun::Opciones::Estado::error) (void)comun::textoDeOpciones("x", defs);
  return 0;
}
