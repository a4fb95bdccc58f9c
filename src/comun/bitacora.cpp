#include "comun/bitacora.hpp"

#include <ctime>

#include <fmt/chrono.h>

namespace comun {

Bitacora::Bitacora(EscritorPtr destino, Reloj reloj)
    : destino_(std::move(destino)), reloj_(std::move(reloj)) {
  if (!destino_) destino_ = std::make_shared<Descarte>();
  if (!reloj_) reloj_ = [] { return std::chrono::system_clock::now(); };
}

std::string fechaYHoraLocal(std::chrono::system_clock::time_point t) {
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:%Y/%m/%d %H:%M:%S}", tm);
}

void Bitacora::escribir(std::string_view mensaje) {
  std::string linea = fechaYHoraLocal(reloj_());
  linea.reserve(linea.size() + mensaje.size() + 2);
  linea += ' ';
  linea += mensaje;
  if (linea.back() != '\n') linea += '\n';
  std::lock_guard l(mu_);
  destino_->escribir(linea);
}

}  // namespace comun
