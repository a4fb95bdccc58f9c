// What PHP receives with a request: the CGI parameters, built from the request as nginx's
// fastcgi_params would, with the headers that must never reach PHP left out.
#include "web/grupo_php.hpp"

#include <algorithm>
#include <cctype>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

#include "comun/rutas_fs.hpp"

namespace web {

namespace {

std::string mayusculasCGI(std::string_view nombre) {
  std::string r;
  for (char c : nombre) r += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Only letters, digits and "-": "X_Forwarded_For" cannot pose as "X-Forwarded-For".
bool nombreSeguro(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; });
}

}  // namespace

Parametros parametrosPHP(const Peticion& p, const std::string& frente, const std::string& datos) {
  auto archivo = comun::rutaFS(frente);
  std::string host(p.msg[http::field::host]);
  std::string nombre = host, puerto;
  // "nombre:puerto", "[::1]:puerto" or just the name.
  if (auto dos = host.rfind(':'); dos != std::string::npos && host.find(']', dos) == std::string::npos) {
    nombre = host.substr(0, dos);
    puerto = host.substr(dos + 1);
    if (nombre.size() >= 2 && nombre.front() == '[' && nombre.back() == ']') nombre = nombre.substr(1, nombre.size() - 2);
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    nombre = host.substr(1, host.size() - 2);
  }
  if (puerto.empty()) puerto = p.segura ? "443" : "80";

  Parametros r;
  r.emplace_back("POS_DATOS", datos);
  r.emplace_back("SCRIPT_FILENAME", frente);
  r.emplace_back("SCRIPT_NAME", "/" + comun::textoRuta(archivo.filename()));
  r.emplace_back("DOCUMENT_ROOT", comun::textoRuta(archivo.parent_path()));
  r.emplace_back("DOCUMENT_URI", p.ruta);
  r.emplace_back("REQUEST_URI", p.consulta.empty() ? p.rutaCruda : p.rutaCruda + "?" + p.consulta);
  r.emplace_back("QUERY_STRING", p.consulta);
  r.emplace_back("REQUEST_METHOD", std::string(p.msg.method_string()));
  r.emplace_back("REQUEST_SCHEME", p.esquema);
  r.emplace_back("SERVER_PROTOCOL", fmt::format("HTTP/{}.{}", p.msg.version() / 10, p.msg.version() % 10));
  r.emplace_back("SERVER_NAME", nombre);
  r.emplace_back("SERVER_PORT", puerto);
  r.emplace_back("SERVER_SOFTWARE", "moskela");
  r.emplace_back("GATEWAY_INTERFACE", "CGI/1.1");
  r.emplace_back("REMOTE_ADDR", p.ipRemota);
  r.emplace_back("REMOTE_PORT", std::to_string(p.puertoRemoto));
  r.emplace_back("CONTENT_TYPE", std::string(p.msg[http::field::content_type]));
  // The body was read whole before a worker was taken, so its length is always known; PHP
  // reads no body without it, so a chunked upload gets it too.
  r.emplace_back("CONTENT_LENGTH", std::to_string(p.largoCuerpo()));
  if (p.segura) r.emplace_back("HTTPS", "on");
  r.emplace_back("REDIRECT_STATUS", "200");
  if (!host.empty()) r.emplace_back("HTTP_HOST", host);
  std::vector<std::pair<std::string, std::string>> cabeceras;
  for (const auto& f : p.msg) {
    std::string_view n = f.name_string();
    if (f.name() == http::field::content_type || f.name() == http::field::content_length || f.name() == http::field::host)
      continue;
    // A "Proxy" header would become HTTP_PROXY and steer the application's own requests.
    if (!nombreSeguro(n) || boost::beast::iequals(n, "proxy")) continue;
    std::string clave = "HTTP_" + mayusculasCGI(n);
    auto it = std::find_if(cabeceras.begin(), cabeceras.end(), [&](const auto& c) { return c.first == clave; });
    if (it == cabeceras.end()) cabeceras.emplace_back(clave, std::string(f.value()));
    else it->second += "," + std::string(f.value());
  }
  r.insert(r.end(), cabeceras.begin(), cabeceras.end());
  return r;
}


}  // namespace web
