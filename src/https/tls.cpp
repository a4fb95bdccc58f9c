#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "https/tls.hpp"
#include "web/tls.hpp"

namespace https {

namespace {

struct ContextoConAutoridad : web::ContextoTLS {
  std::shared_ptr<AutoridadLocal> autoridad;
};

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

// Every handshake: the leaf for the local address the client dialled.
int ponerCertificado(SSL* ssl, void* arg) {
  auto* a = static_cast<AutoridadLocal*>(arg);
  auto* direccion = static_cast<std::vector<unsigned char>*>(SSL_get_ex_data(ssl, web::ranuraDireccionLocal()));
  auto hoja = a->hojaPara(direccion ? *direccion : std::vector<unsigned char>{});
  if (!hoja) {
    std::fprintf(stderr, "TLS: %s\n", hoja.error().mensaje().c_str());
    return 0;
  }
  STACK_OF(X509)* cadena = sk_X509_new_null();
  sk_X509_push(cadena, a->Cert.get());
  int ok = SSL_use_cert_and_key(ssl, (*hoja)->cert.get(), (*hoja)->llave.get(), cadena, 1);
  sk_X509_free(cadena);
  return ok == 1 ? 1 : 0;
}

}  // namespace

std::shared_ptr<web::ContextoTLS> configTLS(std::shared_ptr<AutoridadLocal> autoridad) {
  auto c = std::make_shared<ContextoConAutoridad>();
  c->autoridad = std::move(autoridad);
  SSL_CTX* ctx = c->ctx.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, elegirProtocolo, nullptr);
  SSL_CTX_set_cert_cb(ctx, ponerCertificado, c->autoridad.get());
  return c;
}

}  // namespace https
