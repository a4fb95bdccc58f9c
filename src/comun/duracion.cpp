/*
 * Picks a unit from the size of the duration, from nanoseconds up to hours, and prints it with no
 * trailing zeros in the fraction.
 */
#include "comun/duracion.hpp"

#include <cstdint>

namespace comun {

namespace {

// Writes v / 10^digitos with the trailing zeros of the fraction dropped.
std::string conFraccion(std::uint64_t v, int digitos) {
  // Zeros go in front until a digit is left for the whole part: 5000000 with 9 digits becomes
  // "0005000000", so the result is "0.005".
  std::string entero = std::to_string(v);
  if (digitos == 0) return entero;
  while (static_cast<int>(entero.size()) <= digitos) entero.insert(entero.begin(), '0');
  std::string parteEntera = entero.substr(0, entero.size() - digitos);
  std::string fraccion = entero.substr(entero.size() - digitos);
  while (!fraccion.empty() && fraccion.back() == '0') fraccion.pop_back();
  return fraccion.empty() ? parteEntera : parteEntera + "." + fraccion;
}

}  // namespace

std::string textoDuracion(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool negativa = n < 0;
  // Negating the lowest 64-bit value would overflow, so n + 1 is negated and the 1 is added back
  // unsigned, which gives 2^63.
  std::uint64_t u = negativa ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string texto;
  if (u < 1000) {
    texto = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    texto = conFraccion(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    texto = conFraccion(u, 6) + "ms";
  } else {
    // 3723.5 s leaves 3.5 s and 62 minutes, split into 1 hour and 2 minutes: "1h2m3.5s".
    std::uint64_t segundosNs = u % 60000000000ULL;
    std::uint64_t minutos = u / 60000000000ULL;
    texto = conFraccion(segundosNs, 9) + "s";
    if (minutos > 0) {
      std::uint64_t horas = minutos / 60;
      texto = std::to_string(minutos % 60) + "m" + texto;
      if (horas > 0) texto = std::to_string(horas) + "h" + texto;
    }
  }
  return negativa ? "-" + texto : texto;
}

}  // namespace comun
