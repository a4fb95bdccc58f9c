#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comun/error.hpp"

namespace https {

/// Owners of OpenSSL objects.
struct BorrarX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct BorrarLlave {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, BorrarX509>;
using LlavePtr = std::unique_ptr<EVP_PKEY, BorrarLlave>;

/// An IPv4 network.
struct Red {
  std::array<unsigned char, 4> direccion;
  int prefijo;
};

/// The private networks the root is limited to, in order: 10/8, 172.16/12, 192.168/16, 127/8.
std::vector<Red> redesPrivadas();

/// Whether an address (4 bytes, or 16 bytes IPv4-mapped) lies in one of the private networks.
bool esPrivada(const std::vector<unsigned char>& direccion);

/// "Punto de venta local" followed by the host name's letters, digits and "-" (at most 30).
std::string nombreDeAutoridad(const std::string& host);

/// A random serial number below 2^126, from the system's cryptographic source.
comun::Resultado<std::vector<unsigned char>> serieAlAzar();

/// Writes `bytes` to `ruta` + ".nuevo" with `modo`, then renames it over `ruta`.
comun::Resultado<void> escribirAtomico(const std::string& ruta, const std::string& bytes, int modo);

/// A leaf ready to serve: chain (leaf, root) as DER, its key, and its parsed certificate.
struct Hoja {
  std::vector<std::string> cadena;
  LlavePtr llave;
  CertPtr cert;
  std::chrono::system_clock::time_point vence;
};

/// The local certificate authority of one server run.
class AutoridadLocal {
 public:
  CertPtr Cert;
  LlavePtr llave;
  /// The computer's own addresses (direccionesDeRed).
  std::function<std::vector<std::string>()> direcciones;
  /// The clock; tests move it.
  std::function<std::chrono::system_clock::time_point()> ahora = [] { return std::chrono::system_clock::now(); };

  /// The leaf for a local address (4 or 16 bytes; empty for none), issued when there is none
  /// with more than 30 days left. One call at a time: simultaneous first handshakes on an
  /// address share one leaf.
  comun::Resultado<std::shared_ptr<const Hoja>> hojaPara(const std::vector<unsigned char>& direccion);

  /// The root certificate's DER bytes.
  std::string derRaiz() const;
  /// The root's subject common name.
  std::string nombre() const;

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Hoja>> hojas_;
};

/// Reads and checks the stored root ("autoridad.crt", "autoridad.key" in `carpeta`).
comun::Resultado<std::pair<CertPtr, LlavePtr>> leerAutoridad(const std::string& carpeta);

/// The stored authority, or a new one (written to `carpeta`) when it cannot be loaded.
comun::Resultado<std::unique_ptr<AutoridadLocal>> cargarAutoridad(const std::string& carpeta, const std::string& host);

/// The last OpenSSL error as text ("" when there is none).
std::string errorOpenSSL();

}  // namespace https
