/*
 * Puts the pages for setting up a tablet in front of another handler. conTablet returns a
 * coroutine that passes other paths on and, for its own, builds one response chosen by method,
 * authority and path. Those branches share one tail, which may compress the body, adds common
 * headers and sends it. The answers that show an address get it from direccionParaTablets, which
 * tries candidates through privada until one is accepted.
 */
#include "tablet/paginas.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "plataforma/red.hpp"
#include "web/estaticos.hpp"
#include "tablet/perfil.hpp"
#include "tablet/plantilla.hpp"

namespace tablet {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

/// The address as IPv4 when it is IPv4 or IPv4-mapped and private.
std::optional<asio::ip::address_v4> privada(const std::string& texto) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(texto, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (!a.is_v4()) return std::nullopt;
  auto b = a.to_v4().to_bytes();
  if (!https::esPrivada(std::vector<unsigned char>(b.begin(), b.end()))) return std::nullopt;
  return a.to_v4();
}

// An empty `tipo` leaves Content-Type out, as the bodiless 204 needs.
http::response<http::string_body> respuesta(const web::Peticion& p, http::status estado, std::string_view tipo, std::string cuerpo) {
  http::response<http::string_body> r{estado, 11};
  if (!tipo.empty()) r.set(http::field::content_type, tipo);
  r.body() = std::move(cuerpo);
  r.keep_alive(p.msg.keep_alive());
  return r;
}

}  // namespace

std::string direccionParaTablets(const web::Peticion& p, int puertoWeb, const std::vector<std::string>& direcciones) {
  std::optional<asio::ip::address_v4> elegida;
  if (auto local = privada(p.ipLocal); local && !local->is_loopback()) elegida = local;
  for (std::size_t i = 0; !elegida && i < direcciones.size(); ++i) elegida = privada(direcciones[i]);
  if (!elegida) elegida = asio::ip::address_v4::loopback();
  return fmt::format("{}:{}", elegida->to_string(), puertoWeb);
}

web::Manejador conTablet(web::Manejador siguiente, std::shared_ptr<const https::AutoridadLocal> autoridad, int puertoWeb,
                         std::function<std::vector<std::string>()> direcciones) {
  // The default argument is an empty std::function, and calling one throws.
  if (!direcciones) direcciones = [] { return plataforma::direccionesDeRed(); };
  return [siguiente = std::move(siguiente), autoridad = std::move(autoridad), puertoWeb,
          direcciones = std::move(direcciones)](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
    const std::string& ruta = p.ruta;
    // The slash matters: /tabletas goes to the next handler, while /tablet/otra stays here and
    // ends in the 404.
    if (ruta != "/tablet" && ruta.rfind("/tablet/", 0) != 0) {
      co_await siguiente(p, r);
      co_return;
    }
    http::response<http::string_body> res;
    auto metodo = p.msg.method();
    // Tested before the authority, so a POST gets 405 even when there is no certificate.
    if (metodo != http::verb::get && metodo != http::verb::head) {
      res = web::texto(p, http::status::method_not_allowed, "Solo lectura.\n");
      res.set(http::field::allow, "GET, HEAD");
    } else if (!autoridad) {
      res = web::texto(p, http::status::service_unavailable, "Este servidor no pudo preparar su certificado: revisa la bitácora.\n");
    } else if (ruta == "/tablet" || ruta == "/tablet/") {
      std::string segura = "https://" + direccionParaTablets(p, puertoWeb, direcciones());
      res = respuesta(p, http::status::ok, "text/html; charset=utf-8",
                      plantillaTablet().llenar({{"Segura", segura}, {"Nombre", autoridad->nombre()}}));
    } else if (ruta == "/tablet/ok") {
      res = respuesta(p, http::status::no_content, "", "");
    } else if (ruta == "/tablet/datos") {
      std::string direccion = direccionParaTablets(p, puertoWeb, direcciones());
      // Only digits, dots and a colon: nothing in it needs JSON escaping.
      res = respuesta(p, http::status::ok, "application/json",
                      fmt::format("{{\"pagina\":\"http://{0}/tablet\",\"segura\":\"https://{0}\"}}\n", direccion));
    } else if (ruta == "/tablet/certificado.crt") {
      res = respuesta(p, http::status::ok, "application/x-x509-ca-cert", autoridad->derRaiz());
      res.set(http::field::content_disposition, "attachment; filename=\"punto-de-venta.crt\"");
    } else if (ruta == "/tablet/certificado.mobileconfig") {
      res = respuesta(p, http::status::ok, "application/x-apple-aspen-config", perfilDeApple(*autoridad));
      res.set(http::field::content_disposition, "attachment; filename=\"punto-de-venta.mobileconfig\"");
    } else {
      res = web::texto(p, http::status::not_found, "404 page not found\n");
    }
    // The page and its data are text: compressed for a client that takes it.
    if (res.result() == http::status::ok && !res.body().empty() && res[http::field::content_type].starts_with("text/")) {
      // Only the setup page gets here: the other 200 answers have application/ types. Vary is set
      // even when the body goes out plain, so that a cache keeps both forms apart; if compression
      // gives nothing, the plain body stays.
      res.set(http::field::vary, "Accept-Encoding");
      if (web::tomaGzip(p))
        if (auto z = web::gzipDe(res.body())) {
          res.body() = std::move(*z);
          res.set(http::field::content_encoding, "gzip");
        }
    }
    // The address is worked out anew for each request, so a stored copy could point tablets to an
    // old one.
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // A page cut short by a client that left is not worth a word in the log.
    co_await r.enviar(std::move(res));
  };
}

}  // namespace tablet
