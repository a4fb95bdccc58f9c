#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <map>
#include <mutex>

#include "https/tls.hpp"
#include "web/tls.hpp"

namespace https {

namespace {

// The leaves' keys are ECDSA; the RSA names stay for a root of another kind.
constexpr const char* kCifradosTLS12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// HTTP/1.1 is the only protocol offered; a client that wants only others gets none.
int elegirProtocolo(SSL*, const unsigned char** salida, unsigned char* largoSalida, const unsigned char* entrada,
                    unsigned int largoEntrada, void*) {
  static const char kH1[] = "http/1.1";
  for (unsigned int i = 0; i < largoEntrada;) {
    unsigned int n = entrada[i];
    if (i + 1 + n > largoEntrada) break;
    if (n == sizeof kH1 - 1 && std::memcmp(entrada + i + 1, kH1, n) == 0) {
      *salida = entrada + i + 1;
      *largoSalida = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// One set of settings per leaf, made when the leaf is first served: a handshake then costs what
// it costs a server with a single certificate, with nothing installed per connection.
struct ContextoConAutoridad : web::ContextoTLS {
  std::shared_ptr<AutoridadLocal> autoridad;
  std::function<void(const std::string&)> diagnostico;
  void decir(const std::string& t) const {
    if (diagnostico) diagnostico(t);
    else std::fprintf(stderr, "%s\n", t.c_str());
  }
  std::mutex mu;
  std::map<const Hoja*, std::pair<std::shared_ptr<const Hoja>, std::shared_ptr<boost::asio::ssl::context>>> porHoja;

  std::shared_ptr<boost::asio::ssl::context> para(const std::vector<unsigned char>& local) override {
    auto hoja = autoridad->hojaPara(local);
    if (!hoja) {
      decir("TLS: " + hoja.error().mensaje());
      return nullptr;
    }
    std::lock_guard l(mu);
    if (auto it = porHoja.find(hoja->get()); it != porHoja.end()) return it->second.second;
    // Leaves the authority has replaced are held only here now: they go.
    for (auto it = porHoja.begin(); it != porHoja.end();)
      it = it->second.first.use_count() == 1 ? porHoja.erase(it) : std::next(it);
    auto c = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* ctx = c->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // TLS 1.2 offers only AEAD suites with forward secrecy, as current server guidance does
    // (no CBC, no SHA-1 MACs, no static key exchange); TLS 1.3's own suites are all of that kind.
    SSL_CTX_set_cipher_list(ctx, kCifradosTLS12);
    SSL_CTX_set_alpn_select_cb(ctx, elegirProtocolo, nullptr);
    // Resumption rides on tickets, which the client keeps: a server-side cache of every session
    // would only cost a locked insert per handshake, a sweep now and then, and memory.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    STACK_OF(X509)* cadena = sk_X509_new_null();
    sk_X509_push(cadena, autoridad->Cert.get());
    int ok = SSL_CTX_use_cert_and_key(ctx, (*hoja)->cert.get(), (*hoja)->llave.get(), cadena, 1);
    sk_X509_free(cadena);
    if (ok != 1) {
      decir("TLS: no se pudo usar el certificado");
      return nullptr;
    }
    porHoja[hoja->get()] = {*hoja, c};
    return c;
  }
};

}  // namespace

std::shared_ptr<web::ContextoTLS> configTLS(std::shared_ptr<AutoridadLocal> autoridad,
                                            std::function<void(const std::string&)> diagnostico) {
  auto c = std::make_shared<ContextoConAutoridad>();
  c->autoridad = std::move(autoridad);
  c->diagnostico = std::move(diagnostico);
  return c;
}

}  // namespace https
