// What a TLS handshake pays for its certificate: the first one on an address issues a leaf
// (key generation and signing, under the cache's lock, on the I/O thread that runs the
// handshake); the next ones find it cached. Prints both, in microseconds (medians), and their
// ratio to a whole TLS 1.3 handshake measured here with OpenSSL over a memory pair.
//   build/bench/bench_hoja [vueltas]
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "web/tls.hpp"

namespace {

using reloj = std::chrono::steady_clock;

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double us(reloj::time_point a, reloj::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// One full handshake between a client and the front's TLS settings, in memory.
bool saludo(SSL_CTX* servidor, SSL_CTX* cliente) {
  SSL* s = SSL_new(servidor);
  SSL* c = SSL_new(cliente);
  BIO *bs = nullptr, *bc = nullptr;
  BIO_new_bio_pair(&bs, 0, &bc, 0);
  SSL_set_bio(s, bs, bs);
  SSL_set_bio(c, bc, bc);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  bool listo = false;
  for (int i = 0; i < 20 && !listo; ++i) {
    int a = SSL_do_handshake(c), b = SSL_do_handshake(s);
    listo = a == 1 && b == 1;
  }
  SSL_free(s);
  SSL_free(c);
  return listo;
}

}  // namespace

int main(int argc, char** argv) {
  int vueltas = argc > 1 ? std::atoi(argv[1]) : 200;
  auto carpeta = std::filesystem::temp_directory_path() / ("moskela-bench-hoja-" + std::to_string(::getpid()));
  auto a = https::cargarAutoridad(carpeta.string(), "caja");
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().mensaje().c_str());
    return 1;
  }
  std::shared_ptr<https::AutoridadLocal> autoridad = std::move(*a);
  std::vector<double> nuevas, guardadas, saludos;
  for (int i = 0; i < vueltas; ++i) {
    std::vector<unsigned char> ip{10, 1, static_cast<unsigned char>(i / 250), static_cast<unsigned char>(i % 250 + 1)};
    auto t0 = reloj::now();
    auto h1 = autoridad->hojaPara(ip);
    auto t1 = reloj::now();
    auto h2 = autoridad->hojaPara(ip);
    auto t2 = reloj::now();
    if (!h1 || !h2 || *h1 != *h2) return 1;
    nuevas.push_back(us(t0, t1));
    guardadas.push_back(us(t1, t2));
  }
  auto tls = https::configTLS(autoridad);
  SSL_CTX* cliente = SSL_CTX_new(TLS_client_method());
  std::vector<unsigned char> local{10, 1, 0, 1};
  for (int i = 0; i < vueltas; ++i) {
    auto t0 = reloj::now();
    // As the web port does for each connection: the settings for its local address, then the handshake.
    auto ajustes = tls->para(local);
    if (!ajustes || !saludo(ajustes->native_handle(), cliente)) return 1;
    saludos.push_back(us(t0, reloj::now()));
  }
  // The anchor: the same leaf fixed in the settings, as a server with one certificate has it.
  auto hoja = autoridad->hojaPara(local);
  SSL_CTX* fijo = SSL_CTX_new(TLS_server_method());
  STACK_OF(X509)* cadena = sk_X509_new_null();
  sk_X509_push(cadena, autoridad->Cert.get());
  SSL_CTX_use_cert_and_key(fijo, (*hoja)->cert.get(), (*hoja)->llave.get(), cadena, 1);
  sk_X509_free(cadena);
  SSL_CTX_set_session_cache_mode(fijo, SSL_SESS_CACHE_OFF);
  std::vector<double> fijos;
  for (int i = 0; i < vueltas; ++i) {
    auto t0 = reloj::now();
    if (!saludo(fijo, cliente)) return 1;
    fijos.push_back(us(t0, reloj::now()));
  }
  SSL_CTX_free(fijo);
  SSL_CTX_free(cliente);
  std::filesystem::remove_all(carpeta);
  double n = mediana(nuevas), g = mediana(guardadas), s = mediana(saludos), f = mediana(fijos);
  std::printf("hoja nueva: %.1f µs · hoja guardada: %.2f µs · saludo TLS completo (cliente y servidor): %.1f µs\n", n, g, s);
  std::printf("la hoja guardada cuesta %.4f de un saludo; una hoja nueva, %.2f saludos\n", g / s, n / s);
  std::printf("saludo con la hoja elegida por dirección: %.1f µs · con una hoja fija: %.1f µs · razón %.3f\n", s, f, s / f);
}
