#pragma once

#include <memory>
#include <string>

#include "web/estaticos.hpp"
#include "web/http.hpp"

namespace web {

/// Whether a path (decoded, not cleaned) is the application's: "/api", "/api/…", "/salud",
/// "/up", "/sanctum/…". Letter case counts.
bool esDePHP(std::string_view ruta);

/// "/" + the path with ".", ".." and repeated slashes resolved, never above the root.
std::string limpiarRuta(std::string_view ruta);

/// The handler for every request that reaches the web port: application paths to `php`, files
/// of the screens folder (`estaticos`) as they are ("assets" with a year of cache), and the
/// folder's "index.html" (read at each request, "no-cache", no Last-Modified) for everything else.
/// What the web port refuses from a request's header: a path that is not the application's takes
/// GET and HEAD only (405 "Solo lectura.", with Allow) and no body (413), so that nothing but the
/// application's requests is ever read to disk.
std::optional<http::response<http::string_body>> admisionWeb(http::verb metodo, std::string_view ruta, bool conCuerpo);

Manejador manejadorWeb(Manejador php, std::shared_ptr<ArchivosEstaticos> estaticos);

}  // namespace web
