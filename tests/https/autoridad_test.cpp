// The local certificate authority: its files, its root and leaves field by field, and OpenSSL's
// own verifier on what the name constraints allow.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "web/tls.hpp"
#include "plataforma/archivos.hpp"
#include "apoyo/temporal.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<unsigned char> ip(std::initializer_list<unsigned char> b) { return std::vector<unsigned char>(b); }

std::vector<std::string> alternos(X509* x) {
  std::vector<std::string> r;
  auto* nombres = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; nombres && i < sk_GENERAL_NAME_num(nombres); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(nombres, i);
    if (g->type == GEN_IPADD && g->d.iPAddress->length == 4) {
      const unsigned char* b = g->d.iPAddress->data;
      r.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]));
    } else {
      r.push_back("otro");
    }
  }
  GENERAL_NAMES_free(nombres);
  return r;
}

bool critica(X509* x, int nid) {
  int i = X509_get_ext_by_NID(x, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(x, i));
}

// OpenSSL's verifier: the chain leaf ← root, for a TLS server.
int verificar(X509* hoja, X509* raiz) {
  X509_STORE* almacen = X509_STORE_new();
  X509_STORE_add_cert(almacen, raiz);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, almacen, hoja, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  int r = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(almacen);
  return r;
}

// A leaf of the test's own for names the authority would never issue, signed by its root.
https::CertPtr hojaAjena(https::AutoridadLocal& a, const std::string& alterno) {
  https::LlavePtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  https::CertPtr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("ajena"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(a.Cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600 * 24);
  X509_set_pubkey(x.get(), k.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, a.Cert.get(), x.get(), nullptr, nullptr, 0);
  for (auto [nid, v] : {std::pair{NID_subject_alt_name, alterno.c_str()}, {NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, v);
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x.get(), a.llave.get(), EVP_sha256());
  return x;
}

}  // namespace

TEST(Autoridad, NombresYRedes) {
  EXPECT_EQ(https::nombreDeAutoridad("CAJA-1.tienda"), "Punto de venta local CAJA-1tienda");
  EXPECT_EQ(https::nombreDeAutoridad(""), "Punto de venta local");
  EXPECT_EQ(https::nombreDeAutoridad("._ ñ"), "Punto de venta local");
  EXPECT_EQ(https::nombreDeAutoridad(std::string(40, 'a')), "Punto de venta local " + std::string(30, 'a'));
  struct Caso {
    std::vector<unsigned char> d;
    bool privada;
  } casos[] = {
      {ip({10, 1, 2, 3}), true},        {ip({172, 16, 0, 1}), true},   {ip({172, 31, 255, 255}), true},
      {ip({172, 32, 0, 1}), false},     {ip({192, 168, 1, 20}), true}, {ip({127, 0, 0, 1}), true},
      {ip({169, 254, 10, 3}), false},   {ip({100, 64, 0, 1}), false},  {ip({8, 8, 8, 8}), false},
      {ip({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1}), true},
      {ip({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 0, 1}), false},
      {ip({192, 168, 0}), false},
  };
  for (const auto& c : casos) EXPECT_EQ(https::esPrivada(c.d), c.privada) << int(c.d[0]) << "." << int(c.d[1]);
  for (int i = 0; i < 50; ++i) {
    auto s = https::serieAlAzar();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 16u);
    EXPECT_LT((*s)[0], 0x40) << "below 2^126";
  }
}

TEST(Autoridad, CreaCargaYReemplaza) {
  CarpetaTemporal t;
  const std::string tls = t / "datos/tls";
  auto a = https::cargarAutoridad(tls, "CAJA-1.tienda");
  ASSERT_TRUE(a) << a.error().mensaje();
#ifndef _WIN32  // Windows keeps no such mode bits: the folder's access list guards it there
  struct stat st {};
  ASSERT_EQ(::stat(tls.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((tls + "/autoridad.key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat((tls + "/autoridad.crt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  EXPECT_EQ(plataforma::leerArchivo(tls + "/autoridad.key")->rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ((*a)->nombre(), "Punto de venta local CAJA-1tienda");

  // The root's fields.
  X509* raiz = (*a)->Cert.get();
  EXPECT_EQ(X509_check_ca(raiz), 1);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(raiz, NID_basic_constraints, nullptr, nullptr));
  ASSERT_TRUE(bc && bc->ca && bc->pathlen);
  EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(raiz), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(critica(raiz, NID_name_constraints));
  EXPECT_EQ(X509_get_extended_key_usage(raiz), UINT32_MAX) << "no extended key usage";
  char org[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(raiz), NID_organizationName, org, sizeof org);
  EXPECT_STREQ(org, "Punto de venta");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(raiz)), 2);
  int dias = 0, segundos = 0;
  ASN1_TIME_diff(&dias, &segundos, X509_get0_notBefore(raiz), X509_get0_notAfter(raiz));
  EXPECT_GE(dias, 3652);
  EXPECT_LE(dias, 3654);

  // A second start loads the same root.
  auto otra = https::cargarAutoridad(tls, "otro");
  ASSERT_TRUE(otra);
  EXPECT_EQ(X509_cmp((*otra)->Cert.get(), raiz), 0);
  EXPECT_EQ((*otra)->nombre(), "Punto de venta local CAJA-1tienda");

  // Damaged, or a key from another root: replaced by a new root.
  CarpetaTemporal t2;
  auto ajena = https::cargarAutoridad(t2.ruta(), "");
  ASSERT_TRUE(ajena);
  fs::remove(tls + "/autoridad.key");  // mingw's copy_file does not overwrite
  fs::copy_file(t2 / "autoridad.key", tls + "/autoridad.key");
  EXPECT_EQ(https::leerAutoridad(tls).error().mensaje(), "la llave no es de ese certificado");
  auto nueva = https::cargarAutoridad(tls, "");
  ASSERT_TRUE(nueva);
  EXPECT_NE(X509_cmp((*nueva)->Cert.get(), raiz), 0);
  EXPECT_EQ((*nueva)->nombre(), "Punto de venta local");
  EXPECT_TRUE(https::leerAutoridad(tls));
  std::ofstream(tls + "/autoridad.crt") << "sin bloque";
  EXPECT_EQ(https::leerAutoridad(tls).error().mensaje(), "la autoridad guardada está dañada");
  EXPECT_TRUE(https::cargarAutoridad(tls, ""));
  EXPECT_TRUE(https::leerAutoridad(tls)) << "both files were written again";
  fs::remove(tls + "/autoridad.key");
  EXPECT_FALSE(https::leerAutoridad(tls));
  ASSERT_TRUE(https::cargarAutoridad(tls, "")) << "a missing key: a new authority";
  const std::string crt = plataforma::leerArchivo(tls + "/autoridad.crt").value();
  const std::string key = plataforma::leerArchivo(tls + "/autoridad.key").value();

  // A file that is there but cannot be read (here the certificate's name is a folder: the tests
  // run as root, whom no permission stops) is no reason to replace the authority: both files
  // are kept as they are, and the error says why there is no HTTPS.
  fs::rename(tls + "/autoridad.crt", t / "raiz-aparte");
  fs::create_directory(tls + "/autoridad.crt");
  auto ilegible = https::cargarAutoridad(tls, "");
  ASSERT_FALSE(ilegible);
  EXPECT_EQ(ilegible.error().mensaje().rfind("no se pudo leer la autoridad guardada: ", 0), 0u) << ilegible.error().mensaje();
  EXPECT_EQ(plataforma::leerArchivo(tls + "/autoridad.key").value(), key);
  fs::remove(tls + "/autoridad.crt");
  fs::rename(t / "raiz-aparte", tls + "/autoridad.crt");
  auto otraVez = https::cargarAutoridad(tls, "");
  ASSERT_TRUE(otraVez) << "readable again: the same root";
  EXPECT_EQ(plataforma::leerArchivo(tls + "/autoridad.crt").value(), crt);
  EXPECT_EQ(plataforma::leerArchivo(tls + "/autoridad.key").value(), key);
}

TEST(Autoridad, HojasPorDireccion) {
  CarpetaTemporal t;
  auto cargada = https::cargarAutoridad(t.ruta(), "caja");
  ASSERT_TRUE(cargada);
  auto& a = **cargada;
  a.direcciones = [] { return std::vector<std::string>{"192.168.1.20", "10.0.0.5", "100.64.0.1", "nada", "10.0.0.5"}; };
  auto h = a.hojaPara(ip({192, 168, 1, 20}));
  ASSERT_TRUE(h) << h.error().mensaje();
  X509* hoja = (*h)->cert.get();
  EXPECT_EQ(alternos(hoja), (std::vector<std::string>{"192.168.1.20", "127.0.0.1", "10.0.0.5"}));
  EXPECT_EQ(X509_get_key_usage(hoja), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(hoja), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_check_ca(hoja), 0);
  EXPECT_EQ((*h)->cadena.size(), 2u);
  EXPECT_EQ((*h)->cadena[1], a.derRaiz());
  EXPECT_EQ(verificar(hoja, a.Cert.get()), X509_V_OK);

  // The same address again: the cached leaf. Public and IPv6 addresses: the 127.0.0.1 leaf.
  EXPECT_EQ(a.hojaPara(ip({192, 168, 1, 20}))->get(), h->get());
  auto publica = a.hojaPara(ip({8, 8, 8, 8}));
  ASSERT_TRUE(publica);
  EXPECT_EQ(alternos((*publica)->cert.get()), (std::vector<std::string>{"127.0.0.1", "192.168.1.20", "10.0.0.5"}));
  EXPECT_EQ(a.hojaPara(ip({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}))->get(), publica->get());
  EXPECT_EQ(a.hojaPara({})->get(), publica->get());
  EXPECT_EQ(verificar((*publica)->cert.get(), a.Cert.get()), X509_V_OK);

  // The name constraints keep the root to the shop's network.
  EXPECT_EQ(verificar(hojaAjena(a, "IP:8.8.8.8").get(), a.Cert.get()), X509_V_ERR_PERMITTED_VIOLATION);
  EXPECT_EQ(verificar(hojaAjena(a, "DNS:banco.example").get(), a.Cert.get()), X509_V_ERR_PERMITTED_VIOLATION);
  EXPECT_EQ(verificar(hojaAjena(a, "IP:192.168.7.7").get(), a.Cert.get()), X509_V_OK);

  // 30 days or less left: a new leaf with a new key; more: the cached one.
  auto emitida = std::chrono::system_clock::now();
  a.ahora = [&] { return emitida + 366 * 24h; };
  EXPECT_EQ(a.hojaPara(ip({192, 168, 1, 20}))->get(), h->get());
  a.ahora = [&] { return emitida + 368 * 24h; };
  auto renovada = a.hojaPara(ip({192, 168, 1, 20}));
  ASSERT_TRUE(renovada);
  EXPECT_NE(renovada->get(), h->get());
  EXPECT_NE(EVP_PKEY_eq((*renovada)->llave.get(), (*h)->llave.get()), 1);
}

TEST(Autoridad, DosSaludosALaVezUnaSolaHoja) {
  CarpetaTemporal t;
  auto cargada = https::cargarAutoridad(t.ruta(), "caja");
  ASSERT_TRUE(cargada);
  auto& a = **cargada;
  a.direcciones = [] { return std::vector<std::string>{}; };
  std::vector<std::shared_ptr<const https::Hoja>> hojas(8);
  std::vector<std::thread> hilos;
  for (std::size_t i = 0; i < hojas.size(); ++i) hilos.emplace_back([&, i] { hojas[i] = *a.hojaPara(ip({10, 0, 0, 9})); });
  for (auto& h : hilos) h.join();
  for (const auto& h : hojas) EXPECT_EQ(h.get(), hojas[0].get());
  EXPECT_EQ(alternos(hojas[0]->cert.get()), (std::vector<std::string>{"10.0.0.9", "127.0.0.1"}));
}

TEST(TLS, SoloCifradosAEADConSecretoHaciaAdelante) {
  // TLS 1.2 offers no CBC suite, no SHA-1 MAC and no key exchange without forward secrecy; the
  // suites of TLS 1.3 stay as they are.
  CarpetaTemporal t;
  auto cargada = https::cargarAutoridad(t.ruta(), "caja");
  ASSERT_TRUE(cargada);
  (*cargada)->direcciones = [] { return std::vector<std::string>{}; };
  auto tls = https::configTLS(std::move(*cargada));
  auto contexto = tls->para(ip({127, 0, 0, 1}));
  ASSERT_TRUE(contexto);
  SSL* ssl = SSL_new(contexto->native_handle());
  STACK_OF(SSL_CIPHER)* cifrados = SSL_get1_supported_ciphers(ssl);
  ASSERT_NE(cifrados, nullptr);
  int doce = 0, trece = 0;
  for (int i = 0; i < sk_SSL_CIPHER_num(cifrados); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(cifrados, i);
    if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) {  // a TLS 1.3 suite
      ++trece;
      continue;
    }
    ++doce;
    EXPECT_EQ(SSL_CIPHER_is_aead(c), 1) << SSL_CIPHER_get_name(c);
    EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe) << SSL_CIPHER_get_name(c);
  }
  EXPECT_EQ(doce, 6);
  EXPECT_GE(trece, 3);
  sk_SSL_CIPHER_free(cifrados);
  SSL_free(ssl);
}
