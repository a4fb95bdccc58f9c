#include "comun/escritor.hpp"

namespace comun {

void Copia::escribir(std::string_view texto) {
  for (auto& d : destinos_) d->escribir(texto);
}

void Memoria::escribir(std::string_view texto) {
  std::lock_guard l(mu_);
  texto_.append(texto);
}

std::string Memoria::texto() const {
  std::lock_guard l(mu_);
  return texto_;
}

}  // namespace comun
