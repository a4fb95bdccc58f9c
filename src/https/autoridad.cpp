/*
 * Keeps a local certificate authority and issues server certificates from it. `cargarAutoridad`
 * takes the stored root through `leerAutoridad`, or creates, signs and saves a new one when there
 * is no usable root. With the root in place, `hojaPara` signs a certificate for the local address
 * a client reached and caches it by dotted address under `mu_`. Both kinds start in `base`,
 * receive their extensions and are signed last, because the signature covers everything set before
 * it. OpenSSL failures become messages through that library's per-thread error queue.
 */
#include "https/autoridad.hpp"

#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/red.hpp"
#include "plataforma/sistema.hpp"

namespace https {

namespace {

using namespace std::chrono_literals;

// Lets `BIOPtr` release the BIO on every return path.
struct BorrarBIO {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BIOPtr = std::unique_ptr<BIO, BorrarBIO>;

// Reads the error queue, so it has to be called before another OpenSSL call changes it. With an
// empty queue the message is `que` alone.
comun::Error fallaOpenSSL(const std::string& que) {
  std::string e = errorOpenSSL();
  return comun::Error(e.empty() ? que : que + ": " + e);
}

// The data pointer belongs to the BIO and is not zero-terminated, so the bytes are copied out by
// length.
std::string textoDeBIO(BIO* b) {
  char* datos = nullptr;
  long n = BIO_get_mem_data(b, &datos);
  return std::string(datos, static_cast<std::size_t>(n));
}

// The first call only measures. The second writes and moves its pointer past the end, which is why
// it gets a separate `p`. An encoding failure gives an empty string.
std::string der(X509* x) {
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string r(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(r.data());
  i2d_X509(x, &p);
  return r;
}

comun::Resultado<LlavePtr> nuevaLlave() {
  LlavePtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!k) return comun::falla(fallaOpenSSL("no se pudo crear la llave"));
  return k;
}

// Builds one extension from OpenSSL's configuration syntax. `emisor` must be the issuing
// certificate, since the authority key identifier is copied from it; for the root, issuer and
// subject are the same. `X509_add_ext` stores a copy, so `e` is freed either way.
bool extension(X509* x, X509* emisor, int nid, const std::string& valor) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emisor, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor.c_str());
  if (!e) return false;
  bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// A certificate with the fields every one of ours shares; the caller adds its extensions.
comun::Resultado<CertPtr> base(const std::vector<unsigned char>& serie, const std::string& organizacion,
                               const std::string& comun, std::time_t desde, std::time_t hasta, EVP_PKEY* publica) {
  CertPtr x(X509_new());
  if (!x) return comun::falla(fallaOpenSSL("certificado"));
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x.get(), 2);
  BIGNUM* bn = BN_bin2bn(serie.data(), static_cast<int>(serie.size()), nullptr);
  ASN1_INTEGER* s = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (!s) return comun::falla(fallaOpenSSL("número de serie"));
  // The certificate keeps its own copy of the number, so `s` is freed next.
  X509_set_serialNumber(x.get(), s);
  ASN1_INTEGER_free(s);
  X509_NAME* nombre = X509_get_subject_name(x.get());
  if (!organizacion.empty())
    X509_NAME_add_entry_by_txt(nombre, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(organizacion.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(nombre, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(comun.c_str()), -1, -1, 0);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), desde) || !ASN1_TIME_set(X509_getm_notAfter(x.get()), hasta))
    return comun::falla(fallaOpenSSL("fechas del certificado"));
  // The certificate takes its own reference to the key, and the caller keeps its handle. This must
  // come before the extensions, because the subject key identifier is a hash of this key.
  X509_set_pubkey(x.get(), publica);
  return x;
}

// Adds ten calendar years and keeps the time of day: the date is moved by itself, then the part of
// the day left over after `floor` is added back. 29 February 2028 gives 1 March 2038.
std::time_t diezAnos(std::time_t t) {
  using namespace std::chrono;
  const auto instante = system_clock::from_time_t(t);
  const auto dia = floor<days>(instante);
  const year_month_day f{dia};
  // Feb 29 becomes Mar 1, as a calendar does: a day past the month's end counts on from its 1st.
  const sys_days luego{(f.year() + years(10)) / f.month() / f.day()};
  return system_clock::to_time_t(luego + (instante - dia));
}

// The IPv4 form of an address: 4 bytes, or the last 4 of an IPv4-mapped 16.
std::optional<std::array<unsigned char, 4>> ipv4(const std::vector<unsigned char>& d) {
  std::array<unsigned char, 4> r{};
  if (d.size() == 4) {
    std::memcpy(r.data(), d.data(), 4);
    return r;
  }
  // The fixed prefix of an IPv4-mapped IPv6 address, the form in which a dual-stack socket reports
  // an IPv4 peer.
  static const unsigned char mapeada[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (d.size() == 16 && std::memcmp(d.data(), mapeada, 12) == 0) {
    std::memcpy(r.data(), d.data() + 12, 4);
    return r;
  }
  return std::nullopt;
}

std::string punteada(const std::array<unsigned char, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// Gives 4 bytes for IPv4 or 16 for IPv6, the two sizes that `ipv4` and `esPrivada` tell apart;
// text that is neither gives nothing.
std::optional<std::vector<unsigned char>> leerIP(const std::string& texto) {
  // An address as written, never with a zone ("%eth0"), which a certificate cannot name.
  if (texto.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  if (auto v4 = boost::asio::ip::make_address_v4(texto, ec); !ec) {
    auto b = v4.to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  if (auto v6 = boost::asio::ip::make_address_v6(texto, ec); !ec) {
    auto b = v6.to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  return std::nullopt;
}

}  // namespace

std::string errorOpenSSL() {
  unsigned long e = ERR_get_error();
  std::string t;
  while (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    t = buf;  // the first error is the root cause; later ones only wrap it
    e = ERR_get_error();
    if (!t.empty()) break;
  }
  // Drops the errors left in the queue, so that a later failure is not reported with the text of
  // this one.
  ERR_clear_error();
  return t;
}

std::vector<Red> redesPrivadas() {
  return {{{10, 0, 0, 0}, 8}, {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16}, {{127, 0, 0, 0}, 8}};
}

// An IPv6 address that is not IPv4-mapped is never private here, so a true result also guarantees
// that `ipv4` gives a value for the same bytes.
bool esPrivada(const std::vector<unsigned char>& direccion) {
  auto a = ipv4(direccion);
  if (!a) return false;
  std::uint32_t v = (std::uint32_t{(*a)[0]} << 24) | ((*a)[1] << 16) | ((*a)[2] << 8) | (*a)[3];
  for (const auto& r : redesPrivadas()) {
    std::uint32_t red = (std::uint32_t{r.direccion[0]} << 24) | (r.direccion[1] << 16) | (r.direccion[2] << 8) | r.direccion[3];
    std::uint32_t mascara = r.prefijo == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefijo);
    if ((v & mascara) == (red & mascara)) return true;
  }
  return false;
}

// Keeps ASCII letters, digits and hyphens, so "caja_1.local" becomes "caja1local". The cut at 30
// gives at most 21 + 30 = 51 characters, within the 64 that X.509 allows in a common name.
std::string nombreDeAutoridad(const std::string& host) {
  std::string guardado;
  for (char c : host)
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) guardado += c;
  if (guardado.size() > 30) guardado.resize(30);
  return guardado.empty() ? "Punto de venta local" : "Punto de venta local " + guardado;
}

comun::Resultado<std::vector<unsigned char>> serieAlAzar() {
  std::vector<unsigned char> b(16);
  if (!plataforma::bytesAlAzar(b.data(), b.size())) return comun::falla("no se pudo sacar un número al azar");
  // Clearing the two top bits turns a first byte 0xff into 0x3f. The high bit is then zero, so the
  // DER integer is positive without an extra leading byte.
  b[0] &= 0x3f;  // 126 bits
  return b;
}

comun::Resultado<void> escribirAtomico(const std::string& ruta, const std::string& bytes, int modo) {
  return plataforma::escribirArchivo(ruta, bytes, modo);
}

std::string AutoridadLocal::derRaiz() const { return der(Cert.get()); }

// The buffer starts zeroed, so a certificate without a common name gives an empty string.
std::string AutoridadLocal::nombre() const {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(Cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

// Returns the cached certificate for an address or makes a new one. An address that is not private
// falls back to 127.0.0.1. A failure returns before the cache is touched, so the next call tries
// again.
comun::Resultado<std::shared_ptr<const Hoja>> AutoridadLocal::hojaPara(const std::vector<unsigned char>& direccion) {
  auto a = ipv4(direccion);
  std::array<unsigned char, 4> local{127, 0, 0, 1};
  if (a && esPrivada(std::vector<unsigned char>(a->begin(), a->end()))) local = *a;
  // Held until the new certificate is stored: callers asking for the same address at once wait and
  // reuse it instead of each creating their own.
  std::lock_guard l(mu_);
  const std::string clave = punteada(local);
  auto ahoraMismo = ahora();
  // A certificate with 30 days or less left is replaced; with a life of 397 days, that happens
  // from day 367.
  if (auto it = hojas_.find(clave); it != hojas_.end() && ahoraMismo + 30 * 24h < it->second->vence) return it->second;

  std::vector<std::string> ips;
  if (local[0] != 127) ips.push_back(clave);
  ips.push_back("127.0.0.1");
  // Seeded with the addresses already dealt with, so the loop adds only new ones and no name
  // appears twice.
  std::set<std::string> vistas{"127.0.0.1", clave};
  for (const auto& d : direcciones ? direcciones() : std::vector<std::string>{}) {
    auto ip = leerIP(d);
    // The private check comes first; it is what makes dereferencing `ipv4` on the next line valid.
    if (!ip || !esPrivada(*ip)) continue;
    std::string t = punteada(*ipv4(*ip));
    if (!vistas.insert(t).second) continue;
    ips.push_back(t);
  }
  std::string alternos;
  for (const auto& ip : ips) alternos += (alternos.empty() ? "IP:" : ",IP:") + ip;

  auto llaveHoja = nuevaLlave();
  if (!llaveHoja) return comun::falla(llaveHoja.error());
  auto serie = serieAlAzar();
  if (!serie) return comun::falla(serie.error());
  std::time_t t = std::chrono::system_clock::to_time_t(ahoraMismo);
  std::time_t hasta = t + 397 * 24 * 3600;
  // Validity starts an hour back, so a client whose clock is up to an hour slow still accepts the
  // certificate.
  auto x = base(*serie, "", "Punto de venta", t - 3600, hasta, llaveHoja->get());
  if (!x) return comun::falla(x.error());
  // The issuer must equal the root's subject, or a client could not link the two.
  X509_set_issuer_name(x->get(), X509_get_subject_name(Cert.get()));
  if (!extension(x->get(), Cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !extension(x->get(), Cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !extension(x->get(), Cert.get(), NID_ext_key_usage, "serverAuth") ||
      !extension(x->get(), Cert.get(), NID_subject_alt_name, alternos) ||
      !extension(x->get(), Cert.get(), NID_authority_key_identifier, "keyid:always"))
    return comun::falla(fallaOpenSSL("extensiones del certificado"));
  if (X509_sign(x->get(), llave.get(), EVP_sha256()) <= 0)
    return comun::falla("no se pudo firmar el certificado: " + fallaOpenSSL("firma").mensaje());
  std::string derHoja = der(x->get());
  const auto* p = reinterpret_cast<const unsigned char*>(derHoja.data());
  // Parsed back from the same bytes that go into the chain, so `cert` and the first entry of
  // `cadena` agree.
  CertPtr leida(d2i_X509(nullptr, &p, static_cast<long>(derHoja.size())));
  if (!leida) return comun::falla(fallaOpenSSL("certificado"));
  auto h = std::make_shared<Hoja>();
  // The server's own certificate goes first and its issuer after it, the order TLS expects.
  h->cadena = {derHoja, derRaiz()};
  h->llave = std::move(*llaveHoja);
  h->cert = std::move(leida);
  h->vence = std::chrono::system_clock::from_time_t(hasta);
  // Replaces an expiring entry; whoever still holds the old shared pointer keeps that certificate
  // alive.
  hojas_[clave] = h;
  return std::shared_ptr<const Hoja>(h);
}

// Read errors are passed on with their code, whereas damaged, mismatched or expired content gives
// an error without one. `cargarAutoridad` relies on this difference to decide whether it may
// create a new root, so a new check here must keep to it.
comun::Resultado<std::pair<CertPtr, LlavePtr>> leerAutoridad(const std::string& carpeta) {
  auto crt = plataforma::leerArchivo(comun::unir(carpeta, "autoridad.crt"));
  if (!crt) return comun::falla(crt.error());
  auto key = plataforma::leerArchivo(comun::unir(carpeta, "autoridad.key"));
  if (!key) return comun::falla(key.error());
  // The first PEM block of each, whatever its type.
  auto bloque = [](const std::string& texto) -> std::optional<std::string> {
    BIOPtr b(BIO_new_mem_buf(texto.data(), static_cast<int>(texto.size())));
    char *nombre = nullptr, *cabecera = nullptr;
    unsigned char* datos = nullptr;
    long n = 0;
    // On failure nothing has been allocated, so only the error queue needs clearing.
    if (!b || PEM_read_bio(b.get(), &nombre, &cabecera, &datos, &n) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    std::string r(reinterpret_cast<char*>(datos), static_cast<std::size_t>(n));
    OPENSSL_free(nombre);
    OPENSSL_free(cabecera);
    OPENSSL_free(datos);
    return r;
  };
  auto derCrt = bloque(*crt);
  auto derKey = bloque(*key);
  if (!derCrt || !derKey) return comun::falla("la autoridad guardada está dañada");
  const auto* p = reinterpret_cast<const unsigned char*>(derCrt->data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(derCrt->size())));
  if (!cert) return comun::falla(fallaOpenSSL("certificado"));
  // The parser before moved `p` through the certificate, so it is pointed afresh at the key.
  p = reinterpret_cast<const unsigned char*>(derKey->data());
  LlavePtr k(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(derKey->size())));
  if (!k) return comun::falla(fallaOpenSSL("llave"));
  EVP_PKEY* publica = X509_get0_pubkey(cert.get());
  // Both halves must be EC and share the same public key; otherwise clients would reject what this
  // key signs under that certificate.
  if (!publica || EVP_PKEY_get_base_id(publica) != EVP_PKEY_EC || EVP_PKEY_eq(publica, k.get()) != 1) {
    ERR_clear_error();
    return comun::falla("la llave no es de ese certificado");
  }
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) return comun::falla("la autoridad ya venció");
  return std::pair{std::move(cert), std::move(k)};
}

// Loads the stored root or creates one. `host` is used only in the name of a new root, so renaming
// the machine later does not alter a stored one.
comun::Resultado<std::unique_ptr<AutoridadLocal>> cargarAutoridad(const std::string& carpeta, const std::string& host) {
  auto a = std::make_unique<AutoridadLocal>();
  a->direcciones = plataforma::direccionesDeRed;
  auto guardada = leerAutoridad(carpeta);
  if (guardada) {
    a->Cert = std::move(guardada->first);
    a->llave = std::move(guardada->second);
    return a;
  }
  // Only an authority that is missing, or there but unusable (damaged, not matching, expired),
  // is replaced: a new root costs every tablet its trust. One that cannot be read now (its
  // permissions, a disk error) is kept; the server serves plain HTTP until it can be read.
  if (auto codigo = guardada.error().codigo(); codigo && codigo != std::errc::no_such_file_or_directory)
    return comun::falla(guardada.error().envolver("no se pudo leer la autoridad guardada"));
  if (auto ok = plataforma::crearCarpetas(carpeta); !ok) return comun::falla(ok.error());
  auto k = nuevaLlave();
  if (!k) return comun::falla(k.error());
  auto serie = serieAlAzar();
  if (!serie) return comun::falla(serie.error());
  std::time_t t = std::time(nullptr);
  auto x = base(*serie, "Punto de venta", nombreDeAutoridad(host), t - 3600, diezAnos(t), k->get());
  if (!x) return comun::falla(x.error());
  // Issuer and subject are the same name, which makes this root self-signed.
  X509_set_issuer_name(x->get(), X509_get_subject_name(x->get()));
  // "pathlen:0" forbids further authorities below this root. Name constraints limit only the kinds
  // of name they mention: the IP entries keep it to private ranges, and the single DNS entry is
  // needed because without one every DNS name would be allowed.
  if (!extension(x->get(), x->get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !extension(x->get(), x->get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !extension(x->get(), x->get(), NID_subject_key_identifier, "hash") ||
      !extension(x->get(), x->get(), NID_name_constraints,
                 "critical,permitted;DNS:punto-de-venta.invalid,permitted;IP:10.0.0.0/255.0.0.0,"
                 "permitted;IP:172.16.0.0/255.240.0.0,permitted;IP:192.168.0.0/255.255.0.0,permitted;IP:127.0.0.0/255.0.0.0"))
    return comun::falla(fallaOpenSSL("extensiones de la autoridad"));
  if (X509_sign(x->get(), k->get(), EVP_sha256()) <= 0) return comun::falla(fallaOpenSSL("no se pudo firmar la autoridad"));

  // The key in SEC 1 ("EC PRIVATE KEY"), then the certificate.
  BIOPtr pemLlave(BIO_new(BIO_s_mem()));
  // "type-specific" selects the traditional EC form, which `leerAutoridad` can parse as an EC key.
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(k->get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  bool codificada = enc && OSSL_ENCODER_to_bio(enc, pemLlave.get()) == 1;
  OSSL_ENCODER_CTX_free(enc);
  if (!codificada) return comun::falla(fallaOpenSSL("no se pudo guardar la llave"));
  // The key is written first. If writing stops before the certificate, the next load finds no
  // certificate or one that does not match the key, and both lead to a fresh root.
  if (auto ok = escribirAtomico(comun::unir(carpeta, "autoridad.key"), textoDeBIO(pemLlave.get()), 0600); !ok)
    return comun::falla(ok.error());
  BIOPtr pemCert(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(pemCert.get(), x->get()) != 1) return comun::falla(fallaOpenSSL("no se pudo guardar el certificado"));
  // The certificate is public, so others may read it; the key above is for its owner alone.
  if (auto ok = escribirAtomico(comun::unir(carpeta, "autoridad.crt"), textoDeBIO(pemCert.get()), 0644); !ok)
    return comun::falla(ok.error());
  std::string d = der(x->get());
  const auto* p = reinterpret_cast<const unsigned char*>(d.data());
  // Both files are written by now, so the authority in memory is the one that the next start will
  // load.
  a->Cert.reset(d2i_X509(nullptr, &p, static_cast<long>(d.size())));
  if (!a->Cert) return comun::falla(fallaOpenSSL("certificado"));
  a->llave = std::move(*k);
  return a;
}

}  // namespace https
