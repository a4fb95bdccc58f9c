// The cloud's HTTP client, on libcurl: the time-out, redirects, the stop heard through the
// progress callback, the body handed over as it comes.
#include <memory>

#include <fmt/format.h>

#include "actualizar/revisar.hpp"
#include "comun/duracion.hpp"
#include "comun/texto.hpp"
#include "plataforma/curl.hpp"

namespace actualizar {

namespace {

struct Transferencia {
  const plataforma::Curl* c;
  CURL* h;
  const comun::Cancelacion* senal;
  const std::function<bool(std::string_view)>* recibir;
  Contestacion ultima;  // the status line of the last answer (after redirects)
  bool basta = false;   // the body was not wanted, or no more of it
};

std::size_t cuerpo(char* datos, std::size_t, std::size_t n, void* t) {
  auto* x = static_cast<Transferencia*>(t);
  // Only the final answer's body reaches here (curl skips those of redirects): a status other
  // than 200 is reported by its line, and its body is not read.
  long codigo = 0;
  x->c->easy_getinfo(x->h, CURLINFO_RESPONSE_CODE, &codigo);
  if (codigo != 200 || !(*x->recibir)(std::string_view(datos, n))) {
    x->basta = true;
    return 0;  // fewer bytes than given ends the transfer: the rest is not read
  }
  return n;
}

std::size_t cabecera(char* datos, std::size_t, std::size_t n, void* t) {
  auto* x = static_cast<Transferencia*>(t);
  std::string_view l(datos, n);
  // Each answer's status line, the redirects' included: the last one is the answer's.
  if (l.rfind("HTTP/", 0) == 0) {
    auto a = l.find(' ');
    auto b = a == std::string_view::npos ? a : l.find(' ', a + 1);
    std::string razon = b == std::string_view::npos ? std::string() : std::string(l.substr(b + 1));
    while (!razon.empty() && (razon.back() == '\r' || razon.back() == '\n' || razon.back() == ' ')) razon.pop_back();
    x->ultima.razon = comun::sinControles(razon);  // the cloud's words reach the log and estado
  }
  return n;
}

int progreso(void* t, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transferencia*>(t)->senal->cancelada() ? 1 : 0;
}

std::string motivo(const plataforma::Curl& c, CURLcode r, const char* detalle, bool lenta, const ClienteNube& cn) {
  switch (r) {
    case CURLE_ABORTED_BY_CALLBACK: return "se canceló";
    case CURLE_COULDNT_RESOLVE_HOST: return "no se encontró la nube en la red";
    case CURLE_COULDNT_CONNECT: return "conexión rechazada";
    case CURLE_OPERATION_TIMEDOUT:
      if (lenta)
        return fmt::format("la nube mandó menos de {} bytes por segundo durante {}", cn.bytesPorSegundo,
                           comun::textoDuracion(cn.lento));
      return "la nube no terminó a tiempo";
    case CURLE_GOT_NOTHING: return "la nube cerró la conexión sin contestar";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return "se cortó la conexión";
    default: return detalle && *detalle ? detalle : c.easy_strerror(r);
  }
}

}  // namespace

std::string nubeContesto(const Contestacion& c) {
  return c.razon.empty() ? fmt::format("la nube contestó {}", c.codigo) : fmt::format("la nube contestó {} {}", c.codigo, c.razon);
}

comun::Resultado<Contestacion> pedirNube(const ClienteNube& c, const comun::Cancelacion& senal, const std::string& url,
                                         bool sinCache, const std::function<bool(std::string_view)>& recibir) {
  const auto& cargada = plataforma::curl();
  if (!cargada) return comun::falla(cargada.error().envolver("GET " + url));
  const plataforma::Curl& lib = **cargada;
  std::unique_ptr<CURL, void (*)(CURL*)> h(lib.easy_init(), lib.easy_cleanup);
  if (!h) return comun::falla("GET " + url + ": no se pudo preparar el cliente HTTP");
  Transferencia t{&lib, h.get(), &senal, &recibir, {}, false};
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> extra(nullptr, lib.slist_free_all);
  if (sinCache) extra.reset(lib.slist_append(nullptr, "Cache-Control: no-cache"));
  char error[CURL_ERROR_SIZE] = {};
  CURL* e = h.get();
  lib.easy_setopt(e, CURLOPT_URL, url.c_str());
  lib.easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  lib.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  lib.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  lib.easy_setopt(e, CURLOPT_TIMEOUT_MS,
                  static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(c.limite).count()));
  lib.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, c.bytesPorSegundo);
  lib.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(c.lento.count()));
  lib.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progreso);
  lib.easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // Large reads: an installer of hundreds of megabytes in fewer, larger steps.
  lib.easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
  lib.easy_setopt(e, CURLOPT_WRITEFUNCTION, cuerpo);
  lib.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  lib.easy_setopt(e, CURLOPT_HEADERFUNCTION, cabecera);
  lib.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (extra) lib.easy_setopt(e, CURLOPT_HTTPHEADER, extra.get());
  if (!c.autoridades.empty()) lib.easy_setopt(e, CURLOPT_CAINFO, c.autoridades.c_str());
  else if (long o = plataforma::opcionesTLSPorOmision()) lib.easy_setopt(e, CURLOPT_SSL_OPTIONS, o);
  const auto inicio = std::chrono::steady_clock::now();
  CURLcode r = lib.easy_perform(e);
  // Both limits end as a time-out: the whole limit not reached means the speed's.
  const bool lenta = std::chrono::steady_clock::now() - inicio < c.limite;
  lib.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.ultima.codigo);
  if (r != CURLE_OK && !(r == CURLE_WRITE_ERROR && t.basta))
    return comun::falla(fmt::format("GET {}: {}", url, motivo(lib, r, error, lenta, c)));
  return t.ultima;
}

}  // namespace actualizar
