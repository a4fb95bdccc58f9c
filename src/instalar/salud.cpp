// The health check asks the running server over HTTP; libcurl carries the time-out and redirects.
#include <memory>

#include <fmt/format.h>

#include "comun/texto.hpp"
#include "instalar/instalar.hpp"
#include "plataforma/curl.hpp"

namespace instalar {

namespace {

// The most of the answer that is kept, in bytes.
constexpr std::size_t kMaximo = 65536;

struct Cuerpo {
  std::string texto;
  // Set when the text reaches kMaximo; it lets salud tell a cut made here from a real write error.
  bool lleno = false;
};

// libcurl's write callback: the ignored argument is the element size, which libcurl always passes
// as 1, so n is the byte count. With 65,000 bytes stored and 1,000 arriving, 536 fit and 536 is
// returned, which stops the transfer. A block that fills the text exactly is accepted, and the
// next one is refused with 0.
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

std::string motivo(const plataforma::Curl& lib, CURLcode r) {
  switch (r) {
    case CURLE_COULDNT_CONNECT: return "conexión rechazada";
    case CURLE_OPERATION_TIMEDOUT: return "no contestó en 5s";
    case CURLE_GOT_NOTHING: return "cerró la conexión sin contestar";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "se cortó la conexión";
    default: return lib.easy_strerror(r);
  }
}

}  // namespace

comun::Resultado<std::string> salud(const rutas::Configuracion& c) {
  const std::string url = fmt::format("http://127.0.0.1:{}/salud", c.PuertoWeb);
  const auto& cargada = plataforma::curl();
  if (!cargada) return comun::falla(cargada.error().envolver("GET " + url));
  const plataforma::Curl& lib = **cargada;
  // Declared before any return that follows, so the handle is cleaned up on each path.
  std::unique_ptr<CURL, void (*)(CURL*)> propia(lib.easy_init(), lib.easy_cleanup);
  CURL* h = propia.get();
  if (!h) return comun::falla("GET " + url + ": no se pudo preparar el cliente HTTP");
  Cuerpo cuerpo;
  lib.easy_setopt(h, CURLOPT_URL, url.c_str());
  lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_NOPROXY, "*");  // the server is this computer, never a proxy's
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, guardar);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &cuerpo);
  CURLcode r = lib.easy_perform(h);
  // A transfer stopped by guardar at the limit ends in CURLE_WRITE_ERROR, yet it counts as a good
  // answer cut short.
  if (r != CURLE_OK && !(r == CURLE_WRITE_ERROR && cuerpo.lleno)) return comun::falla(fmt::format("GET {}: {}", url, motivo(lib, r)));
  return comun::recortar(cuerpo.texto);
}

}  // namespace instalar
