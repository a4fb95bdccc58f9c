#pragma once

#include <map>
#include <string>
#include <vector>

namespace comun {

/// One option of a command word: a text, or a yes/no that alone means yes.
struct DefOpcion {
  std::string nombre;
  bool siNo = false;
  std::string ayuda;
};

struct Opciones {
  enum class Estado { bien, ayuda, error };
  Estado estado = Estado::bien;
  std::string mensaje;                          ///< with `error`: what was wrong
  std::map<std::string, std::string> textos;    ///< text options given
  std::map<std::string, bool> siNo;             ///< yes/no options given
  std::vector<std::string> posicionales;        ///< what follows the options

  std::string texto(const std::string& nombre) const {
    auto it = textos.find(nombre);
    return it == textos.end() ? std::string() : it->second;
  }
  bool si(const std::string& nombre) const {
    auto it = siNo.find(nombre);
    return it != siNo.end() && it->second;
  }
};

/// Reads options written with one or two dashes, with the value after "=" or as the next
/// argument; a yes/no option alone means yes ("-forzar=false" says no). Reading stops at the
/// first argument that is not an option, or after "--". "-h" and "-help" ask for the list.
Opciones leerOpciones(const std::vector<DefOpcion>& defs, const std::vector<std::string>& args);

/// The list of options, as shown after a bad option or when help is asked for.
std::string textoDeOpciones(const std::string& conjunto, const std::vector<DefOpcion>& defs);

/// Reorders the arguments so that options come first: "--carpeta"/"-carpeta" take the next
/// argument with them whatever it looks like; anything else that begins with "-" is an option;
/// the rest are positional. Each list keeps its order.
std::vector<std::string> opcionesPrimero(const std::vector<std::string>& args);

}  // namespace comun
