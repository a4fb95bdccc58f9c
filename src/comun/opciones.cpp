/*
 * Parses command-line options against a list of definitions, and renders that list as help text.
 * `leerOpciones` stops at the first positional argument, so a command that accepts options after
 * positionals has to pass its arguments through `opcionesPrimero` beforehand.
 */
#include "comun/opciones.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace comun {

namespace {

// Matches a fixed set of spellings; mixed case such as "tRUE" is refused, and `salida` is then
// left untouched.
bool leerSiNo(const std::string& v, bool& salida) {
  static const char* si[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto s : si) if (v == s) { salida = true; return true; }
  for (auto s : no) if (v == s) { salida = false; return true; }
  return false;
}

}  // namespace

Opciones leerOpciones(const std::vector<DefOpcion>& defs, const std::vector<std::string>& args) {
  Opciones r;
  auto fallo = [&](std::string m) {
    r.estado = Opciones::Estado::error;
    r.mensaje = std::move(m);
    return r;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" counts as positional and ends the options.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t guiones = 1;
    if (a[1] == '-') {
      guiones = 2;
      if (a.size() == 2) { ++i; break; }  // "--" ends the options
    }
    std::string nombre = a.substr(guiones);
    // Refuses three dashes or more, and a missing name as in "-=x".
    if (nombre.empty() || nombre[0] == '-' || nombre[0] == '=')
      return fallo(fmt::format("opción mal escrita: {}", a));
    ++i;
    bool conValor = false;
    std::string valor;
    // Only the first "=" splits, so "-clave=a=b" gives the name "clave" and the value "a=b".
    if (auto igual = nombre.find('='); igual != std::string::npos) {
      valor = nombre.substr(igual + 1);
      nombre.resize(igual);
      conValor = true;
    }
    auto def = std::find_if(defs.begin(), defs.end(), [&](const DefOpcion& d) { return d.nombre == nombre; });
    if (def == defs.end()) {
      // Tested only after the definitions, so a command may define its own "h" or "help" and
      // receive it as an ordinary option.
      if (nombre == "h" || nombre == "help") {
        r.estado = Opciones::Estado::ayuda;
        return r;
      }
      return fallo(fmt::format("opción desconocida: -{}", nombre));
    }
    // A yes/no option does not take the next argument: in "-forzar false" the option is yes and
    // "false" becomes the first positional.
    if (def->siNo) {
      bool b = true;
      if (conValor && !leerSiNo(valor, b))
        return fallo(fmt::format("valor de sí o no inválido «{}» para -{}", valor, nombre));
      r.siNo[nombre] = b;
      continue;
    }
    if (!conValor) {
      if (i >= args.size()) return fallo(fmt::format("a la opción -{} le falta su valor", nombre));
      // The next argument is taken whatever it looks like, even with a leading dash. It is then
      // skipped as an option.
      valor = args[i++];
    }
    // A repeated option overwrites the earlier value, so the last one wins.
    r.textos[nombre] = valor;
  }
  r.posicionales.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string textoDeOpciones(const std::string& conjunto, const std::vector<DefOpcion>& defs) {
  std::string t = fmt::format("Opciones de {}:\n", conjunto);
  for (const auto& d : defs) {
    t += fmt::format("  -{}{}\n    \t{}\n", d.nombre, d.siNo ? "" : " texto", d.ayuda);
  }
  return t;
}

// Turns "x --carpeta d -v" into "--carpeta d -v x". The definitions are not known here, so any
// other option that takes a text must carry it after "=" to keep it; otherwise the text is moved
// in with the positionals.
std::vector<std::string> opcionesPrimero(const std::vector<std::string>& args) {
  std::vector<std::string> opciones, posicionales;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--carpeta" || a == "-carpeta") {
      opciones.push_back(a);
      if (i + 1 < args.size()) opciones.push_back(args[++i]);
    } else if (!a.empty() && a[0] == '-') {
      opciones.push_back(a);
    } else {
      posicionales.push_back(a);
    }
  }
  opciones.insert(opciones.end(), posicionales.begin(), posicionales.end());
  return opciones;
}

}  // namespace comun
