#include "comun/bitacora.hpp"

#include <ctime>

#include <fmt/chrono.h>

#include "comun/texto.hpp"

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

void Bitacora::escribir(std::string_view mensaje, Nivel nivel) {
  const std::string fecha = fechaYHoraLocal(reloj_());
  std::string linea = fecha;
  linea.reserve(linea.size() + mensaje.size() + 2);
  linea += ' ';
  // A message may span lines (a program's output); no other control character reaches the log,
  // whose lines a console shows as they are.
  linea += sinControles(mensaje, "\n\t");
  if (linea.back() != '\n') linea += '\n';
  std::lock_guard l(mu_);
  // The count goes before the next line once it can be written; the line is tried either way,
  // so that a mirror of the log (a console) misses none.
  if (perdidas_ > 0) {
    std::string aviso = fmt::format("{} {} {} de la bitácora no se {} escribir.\n", fecha, perdidas_, perdidas_ == 1 ? "línea" : "líneas", perdidas_ == 1 ? "pudo" : "pudieron");
    if (destino_->escribirLinea(aviso, static_cast<int>(Nivel::aviso))) perdidas_ = 0;
  }
  if (!destino_->escribirLinea(linea, static_cast<int>(nivel))) ++perdidas_;
}

}  // namespace comun
