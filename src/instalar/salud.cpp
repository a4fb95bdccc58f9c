// The health check asks the running server over HTTP; libcurl carries the time-out and redirects.
#include <curl/curl.h>

#include <fmt/format.h>

#include "comun/texto.hpp"
#include "instalar/instalar.hpp"

namespace instalar {

namespace {

constexpr std::size_t kMaximo = 65536;

struct Cuerpo {
  std::string texto;
  bool lleno = false;
};

std::size_t guardar(char* datos, std::size_t, std::size_t n, void* destino) {
  auto* c = static_cast<Cuerpo*>(destino);
  std::size_t cabe = std::min(n, kMaximo - c->texto.size());
  c->texto.append(datos, cabe);
  if (c->texto.size() >= kMaximo) {
    c->lleno = true;
    return cabe == n ? n : cabe;  // fewer bytes than given ends the transfer: the rest is not read
  }
  return n;
}

std::string motivo(CURLcode r) {
  switch (r) {
    case CURLE_COULDNT_CONNECT: return "conexión rechazada";
    case CURLE_OPERATION_TIMEDOUT: return "no contestó en 5s";
    case CURLE_GOT_NOTHING: return "cerró la conexión sin contestar";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "se cortó la conexión";
    default: return curl_easy_strerror(r);
  }
}

}  // namespace

comun::Resultado<std::string> salud(const rutas::Configuracion& c) {
  static const bool iniciado = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)iniciado;
  const std::string url = fmt::format("http://127.0.0.1:{}/salud", c.PuertoWeb);
  CURL* h = curl_easy_init();
  if (!h) return comun::falla("GET " + url + ": no se pudo preparar el cliente HTTP");
  Cuerpo cuerpo;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the server is this computer, never a proxy's
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, guardar);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &cuerpo);
  CURLcode r = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (r != CURLE_OK && !(r == CURLE_WRITE_ERROR && cuerpo.lleno)) return comun::falla(fmt::format("GET {}: {}", url, motivo(r)));
  return comun::recortar(cuerpo.texto);
}

}  // namespace instalar
