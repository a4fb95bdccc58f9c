#include "comun/escritor.hpp"

namespace comun {

void Copia::escribir(std::string_view texto) {
  for (auto& d : destinos_) d->escribir(texto);
}

bool Copia::escribirTodo(std::string_view texto) {
  bool todo = true;
  for (std::size_t i = 0; i < destinos_.size(); ++i) {
    if (i == 0) todo = destinos_[i]->escribirTodo(texto);
    else destinos_[i]->escribir(texto);
  }
  return todo;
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
