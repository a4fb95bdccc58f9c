#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "comun/error.hpp"

namespace tablet {

/// A page template whose fields name the context they stand in: "{{Clave}}" is HTML text,
/// "{{Clave|enlace}}" a link target inside a quoted attribute, "{{Clave|js}}" a quoted string
/// inside a script. Each value is escaped for its context when the page is filled.
class Plantilla {
 public:
  /// Reads a template; an unclosed field or an unknown context is an error.
  static comun::Resultado<Plantilla> leer(std::string_view texto);
  /// The page with every field filled (a key missing from `valores` gives an empty value).
  std::string llenar(const std::map<std::string, std::string>& valores) const;

 private:
  enum class Contexto { texto, enlace, js };
  struct Pieza {
    std::string literal;  ///< written as it is, before the field
    std::string clave;    ///< empty for the last piece
    Contexto contexto = Contexto::texto;
  };
  std::vector<Pieza> piezas_;
};

/// The setup page's template ("tablet"), read once; `Segura` and `Nombre` fill it.
const Plantilla& plantillaTablet();

/// Reads the setup page's template; the program stops at start when this fails.
comun::Resultado<void> prepararPlantilla();

}  // namespace tablet
