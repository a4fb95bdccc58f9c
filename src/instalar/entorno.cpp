/*
 * Builds the application's environment file by merging the lines already there, a set of values
 * forced from this installation and a list of defaults. Forced keys are rewritten where they
 * stand; whatever is still missing goes at the end, defaults before forced keys. A set of the keys
 * seen so far decides what is missing.
 */
#include "instalar/entorno.hpp"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"

namespace instalar {

namespace {

const char* const kPorOmision[] = {
    "APP_NAME=\"Punto de venta\"", "APP_ENV=production",  "APP_KEY=",         "APP_DEBUG=false",
    "APP_LOCALE=es",               "LOG_CHANNEL=stack",   "LOG_STACK=daily",  "LOG_DAILY_DAYS=14",
    "LOG_LEVEL=warning",           "SESSION_DRIVER=database", "CACHE_STORE=database", "QUEUE_CONNECTION=sync",
    "FILESYSTEM_DISK=local",
};

}  // namespace

comun::Resultado<void> prepararEnv(const std::string& ruta, const rutas::Secretos& s, const rutas::Configuracion& c) {
  const std::vector<std::pair<std::string, std::string>> forzadas = {
      {"DB_CONNECTION", "mariadb"},
      {"DB_HOST", "127.0.0.1"},
      {"DB_PORT", std::to_string(c.PuertoBase)},
      {"DB_DATABASE", "pos"},
      {"DB_USERNAME", "pos"},
      {"DB_PASSWORD", s.ClaveBase},
      {"POS_NODO", "sucursal"},
      {"APP_URL", fmt::format("http://localhost:{}", c.PuertoWeb)},
  };
  std::string texto;
  if (auto leido = plataforma::leerArchivo(ruta)) {
    texto = std::move(*leido);
  } else if (leido.error().codigo() != std::errc::no_such_file_or_directory) {
    // Its lines would be lost: better to stop than to write a file without them.
    return tl::unexpected(leido.error());
  }
  while (!texto.empty() && texto.back() == '\n') texto.pop_back();
  std::vector<std::string> lineas;
  // Trailing line feeds are already gone, so repeated runs do not pile up blank lines, and an
  // empty text gives no lines instead of one blank one.
  if (!texto.empty()) {
    std::size_t inicio = 0;
    for (;;) {
      auto fin = texto.find('\n', inicio);
      lineas.push_back(texto.substr(inicio, fin == std::string::npos ? std::string::npos : fin - inicio));
      if (fin == std::string::npos) break;
      inicio = fin + 1;
    }
  }
  std::set<std::string> presentes;
  for (auto& l : lineas) {
    auto igual = l.find('=');
    if (igual == std::string::npos) continue;
    std::string clave = comun::recortar(std::string_view(l).substr(0, igual));
    // A commented entry such as "#APP_ENV=local" does not count as present, so its default is
    // still added below.
    if (!clave.empty() && clave[0] == '#') continue;
    presentes.insert(clave);
    // The whole line is replaced, on every repeat of the key: with PuertoBase 3307, "DB_PORT =
    // 3306" becomes "DB_PORT=3307".
    for (const auto& [k, v] : forzadas)
      if (k == clave) l = k + "=" + v;
  }
  for (const char* entrada : kPorOmision) {
    std::string e(entrada);
    std::string clave = e.substr(0, e.find('='));
    // insert reports whether the key was new, so an entry already there keeps its value, even an
    // empty one.
    if (presentes.insert(clave).second) lineas.push_back(e);
  }
  for (const auto& [k, v] : forzadas)
    if (presentes.insert(k).second) lineas.push_back(k + "=" + v);
  std::string salida;
  for (const auto& l : lineas) salida += l + "\n";
  return plataforma::escribirArchivo(ruta, salida, 0600);
}

}  // namespace instalar
