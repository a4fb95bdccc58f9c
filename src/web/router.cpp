/*
 * Splits requests between PHP and static files. The same path test serves twice: admission uses it
 * to refuse early, from the header alone, whatever is not a plain read of a file, and the handler
 * uses it to pass a request to PHP or answer from the static files. A path for the files is
 * normalised first, and one that yields no file falls back to the index page.
 */
#include "web/router.hpp"

#include <algorithm>
#include <vector>

#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"

namespace asio = boost::asio;

namespace web {

bool esDePHP(std::string_view r) {
  return r.rfind("/api/", 0) == 0 || r == "/api" || r == "/salud" || r == "/up" || r.rfind("/sanctum/", 0) == 0;
}

namespace {

// Whether a path is clean already: rooted, with no empty, "." or ".." part and no final slash
// (nearly every request's), so that it is taken as it stands.
bool yaLimpia(std::string_view ruta) {
  if (ruta.empty() || ruta[0] != '/') return false;
  if (ruta.size() == 1) return true;
  // `<=` gives a final slash its own empty part: "/a/" has size 3, so i reaches 3 and the path is
  // rejected.
  for (std::size_t i = 1; i <= ruta.size();) {
    auto fin = std::min(ruta.find('/', i), ruta.size());
    auto parte = ruta.substr(i, fin - i);
    if (parte.empty() || parte == "." || parte == "..") return false;
    i = fin + 1;
  }
  return true;
}

}  // namespace

std::string limpiarRuta(std::string_view ruta) {
  if (yaLimpia(ruta)) return std::string(ruta);
  std::vector<std::string_view> partes;
  std::size_t i = 0;
  while (i <= ruta.size()) {
    auto fin = ruta.find('/', i);
    if (fin == std::string_view::npos) fin = ruta.size();
    std::string_view p = ruta.substr(i, fin - i);
    // ".." at the root is dropped, so the result never climbs above "/": "/a/b/../../../c/"
    // becomes "/c".
    if (p == "..") {
      if (!partes.empty()) partes.pop_back();
    } else if (!p.empty() && p != ".") {
      partes.push_back(p);
    }
    i = fin + 1;
  }
  std::string r;
  for (auto p : partes) {
    r += '/';
    r += p;
  }
  return r.empty() ? "/" : r;
}

std::optional<http::response<http::string_body>> admisionWeb(http::verb metodo, std::string_view ruta, bool conCuerpo) {
  if (esDePHP(ruta)) return std::nullopt;
  http::response<http::string_body> r;
  // The method is tested before the body, so a POST with a body gets 405 and a GET with one 413.
  if (metodo != http::verb::get && metodo != http::verb::head) {
    r.result(http::status::method_not_allowed);
    r.set(http::field::allow, "GET, HEAD");
    r.body() = "Solo lectura.\n";
  } else if (conCuerpo) {
    r.result(http::status::payload_too_large);
    r.body() = "La petición es demasiado grande.\n";
  } else {
    return std::nullopt;
  }
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  return r;
}

Manejador manejadorWeb(Manejador php, std::shared_ptr<ArchivosEstaticos> estaticos) {
  // The captures live in the closure, not in the coroutine's frame, so the handler must outlive
  // every call still suspended.
  return [php = std::move(php), estaticos = std::move(estaticos)](Peticion& p, Respuesta& r) -> asio::awaitable<void> {
    if (esDePHP(p.ruta)) {
      co_await php(p, r);
      co_return;
    }
    std::string limpia = limpiarRuta(p.ruta);
    http::fields extra;
    if (limpia.rfind("/assets/", 0) == 0) extra.set(http::field::cache_control, "public, max-age=31536000, immutable");
    if (co_await estaticos->servirRuta(p, r, limpia, extra)) co_return;
    // Every screen route is the folder's index page (a new one is served at once).
    extra.clear();
    // "no-cache" allows storing the page but requires revalidation before reuse.
    extra.set(http::field::cache_control, "no-cache");
    if (!co_await estaticos->servirIndice(p, r, extra))
      co_await r.enviar(texto(p, http::status::internal_server_error, "Faltan las pantallas del punto de venta.\n"));
  };
}

}  // namespace web
