/*
 * Looks up one key in an environment file by scanning its lines from the top and returning the
 * first match, with an empty text standing for every failure.
 */
#include "rutas/entorno.hpp"

#include <string_view>

#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"

namespace rutas {

std::string valorEnv(const std::string& ruta, const std::string& clave) {
  auto texto = plataforma::leerArchivo(ruta);
  if (!texto) return {};
  std::string_view resto(*texto);
  while (!resto.empty()) {
    auto fin = resto.find('\n');
    std::string_view linea = resto.substr(0, fin);
    if (linea.size() > 65536) break;  // an over-long line ends the reading
    resto = fin == std::string_view::npos ? std::string_view() : resto.substr(fin + 1);
    if (!linea.empty() && linea.back() == '\r') linea.remove_suffix(1);
    auto igual = linea.find('=');
    // The whole text before the first = must equal the key, letter case included, so a line
    // commented out with # does not match.
    if (igual == std::string_view::npos || comun::recortar(linea.substr(0, igual)) != clave) continue;
    std::string valor = comun::recortar(linea.substr(igual + 1));
    auto comilla = [](char ch) { return ch == '"' || ch == '\''; };
    std::size_t a = 0, b = valor.size();
    while (a < b && comilla(valor[a])) ++a;
    while (b > a && comilla(valor[b - 1])) --b;
    return valor.substr(a, b - a);
  }
  return {};
}

}  // namespace rutas
