/*
 * Implements the writers that do real work: one fans text out to several destinations, the other
 * gathers it under a mutex.
 */
#include "comun/escritor.hpp"

namespace comun {

void Copia::escribir(std::string_view texto) {
  for (auto& d : destinos_) d->escribir(texto);
}

bool Copia::escribirTodo(std::string_view texto) {
  // With no destinations nothing can be lost, and `front()` on an empty vector would be undefined.
  if (destinos_.empty()) return true;
  bool todo = destinos_.front()->escribirTodo(texto);
  for (std::size_t i = 1; i < destinos_.size(); ++i) destinos_[i]->escribir(texto);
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
