// The tablet pages through a real HTTP server, the setup page's escaping, the choice of the
// address given to tablets, and the Apple profile's exact text.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <thread>

#include "https/autoridad.hpp"
#include "tablet/escapar.hpp"
#include "tablet/paginas.hpp"
#include "tablet/perfil.hpp"
#include "tablet/plantilla.hpp"
#include "apoyo/gzip.hpp"
#include "apoyo/temporal.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Moves the loaded authority into a shared_ptr, so the test and the handler that serves it hold
// the same object. The tests then compare the bytes they receive with what this object itself
// gives.
std::shared_ptr<https::AutoridadLocal> autoridadNueva(const CarpetaTemporal& t) {
  auto a = https::cargarAutoridad(t / "tls", "caja-1");
  EXPECT_TRUE(a) << a.error().mensaje();
  return std::shared_ptr<https::AutoridadLocal>(std::move(*a));
}

// A root of the test's own with a chosen common name (the authority never makes such names).
std::shared_ptr<https::AutoridadLocal> autoridadLlamada(const std::string& nombre) {
  // The key and the certificate are the two fields filled here. Each call makes a new P-256 key,
  // so two roots with the same name still differ in their DER bytes.
  auto a = std::make_shared<https::AutoridadLocal>();
  a->llave.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  a->Cert.reset(X509_new());
  // X.509 counts versions from zero: 2 means version 3.
  X509_set_version(a->Cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(a->Cert.get()), 1);
  // The first -1 has OpenSSL measure the C string, the second appends the entry at the end of the
  // name, and the 0 starts a new name component for it.
  X509_NAME_add_entry_by_txt(X509_get_subject_name(a->Cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(nombre.c_str()), -1, -1, 0);
  // Issuer equal to subject makes this a self-signed root, so the subject has to be filled in
  // before it is copied.
  X509_set_issuer_name(a->Cert.get(), X509_get_subject_name(a->Cert.get()));
  // Both times are offsets in seconds from now: valid from this moment and for one hour.
  X509_gmtime_adj(X509_getm_notBefore(a->Cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(a->Cert.get()), 3600);
  X509_set_pubkey(a->Cert.get(), a->llave.get());
  // The signature covers the names, dates, serial number and public key, so it comes last: a field
  // changed afterwards would no longer match it.
  X509_sign(a->Cert.get(), a->llave.get(), EVP_sha256());
  return a;
}

// Decodes base64 in one call and then drops the bytes that stand for padding. "TQ==" has 4
// characters and decodes to 3 bytes; the two '=' take two off and leave "M". "TWE=" loses one byte
// and leaves "Ma".
std::string deBase64(const std::string& s) {
  // Every 4 characters give 3 bytes, so a buffer as long as the input has room for the result.
  std::string r(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(r.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  // A wrong length or a foreign character, a line break in the middle included, gives this text
  // instead, which then fails the comparison with the expected bytes.
  if (n < 0) return "no es base64";
  r.resize(static_cast<std::size_t>(n));
  // The body runs at most once, since both ways through it end in a break. One '=' removes one
  // byte, two remove two.
  while (!s.empty() && s.back() == '=' && !r.empty() && s.size() >= 2) {  // EVP_DecodeBlock keeps padding zeros
    r.pop_back();
    if (s[s.size() - 2] != '=') break;
    r.pop_back();
    break;
  }
  return r;
}

// Returns the text between the first `antes` at or after `desde` and the next `despues`. In
// "<data>QQ</data>" the start moves from 0 to 6, the end is found at 8, and 2 characters are
// taken. Without `antes` the result is empty; without `despues` it runs to the end of the string,
// because substr clamps the length.
std::string entre(const std::string& s, const std::string& antes, const std::string& despues, std::size_t desde = 0) {
  auto a = s.find(antes, desde);
  if (a == std::string::npos) return "";
  a += antes.size();
  return s.substr(a, s.find(despues, a) - a);
}

// conTablet in front of a handler that answers "siguiente", on a free loopback port.
struct Paginas {
  asio::io_context io;
  // Port 0 lets the system choose a free one, which `puerto` reads back from the bound socket. The
  // members depend on this order: the acceptor needs `io`, and the port needs the acceptor.
  tcp::acceptor aceptador{io, {asio::ip::address_v4::loopback(), 0}};
  int puerto = aceptador.local_endpoint().port();
  std::unique_ptr<web::ServidorHTTP> servidor;
  std::thread hilo;

  // Starts the server on a thread of its own. `autoridad` may be null, which is how the pages are
  // tested without a certificate.
  Paginas(std::shared_ptr<const https::AutoridadLocal> autoridad, std::vector<std::string> direcciones) {
    web::Manejador siguiente = [](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
      co_await r.enviar(web::texto(p, http::status::ok, "siguiente " + p.ruta));
    };
    servidor = std::make_unique<web::ServidorHTTP>(
        tablet::conTablet(siguiente, std::move(autoridad), 8080, [direcciones] { return direcciones; }));
    // The accept loop is queued before the thread starts: run() on a context with no work would
    // return at once, and nobody would answer.
    asio::co_spawn(io, servidor->servir(aceptador), [](std::exception_ptr, boost::system::error_code) {});
    hilo = std::thread([this] { io.run(); });
  }
  // The closing coroutine needs the thread still running `io`, so the order is close, wait, stop,
  // join. The wait has a limit, and it does not rethrow a failure from inside the destructor. The
  // join must come before the members go: destroying a joinable std::thread ends the program.
  ~Paginas() {
    auto f = asio::co_spawn(io, servidor->cerrar(1s), asio::use_future);
    f.wait_for(10s);
    io.stop();
    hilo.join();
  }
  // Sends one blocking request over a connection of its own, with a context separate from the
  // server's, and returns the whole response. A network or parsing failure throws and fails the
  // test.
  http::response<http::string_body> pedir(http::verb metodo, const std::string& destino, const http::fields& extra = {}) {
    asio::io_context c;
    beast::tcp_stream s(c);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)));
    http::request<http::string_body> req{metodo, destino, 11};
    req.set(http::field::host, "localhost");
    // set() replaces a field of the same name, so `extra` can also override the Host given above.
    for (const auto& f : extra) req.set(f.name_string(), f.value());
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer b;
    http::response_parser<http::string_body> p;
    // A HEAD response announces the length of a body it does not carry. Without this the parser
    // would wait for those bytes.
    p.skip(metodo == http::verb::head);
    http::read(s, b, p);
    return p.release();
  }
};

}  // namespace

// The same digest with another number gives another UUID. In both results the third group starts
// with 4, the version, and the fourth with B or 8, whose top two bits are 10, the variant.
TEST(Perfil, UUIDsDerivados) {
  // Independently computed: SHA-256 of 32 zero bytes and the number, version and variant bits set.
  std::array<unsigned char, 32> cero{};
  EXPECT_EQ(tablet::uuidDePerfil(cero, 1), "1FD42474-43C9-440C-B3C4-8C2885193719");
  EXPECT_EQ(tablet::uuidDePerfil(cero, 2), "58CC2F44-D3A2-4866-8747-01FBAD573DA9");
}

// Builds the expected profile from the root's DER and compares it whole, so a change in key order,
// spacing or escaping shows up. The name holds '&', '<' and '>' to exercise the XML escaping in
// both display names.
TEST(Perfil, TextoExactoYEstable) {
  auto a = autoridadLlamada("Tienda & <Centro>");
  const std::string perfil = tablet::perfilDeApple(*a);
  // The same root must give the same text each time, UUIDs included: nothing random or taken from
  // the clock may enter it.
  EXPECT_EQ(perfil, tablet::perfilDeApple(*a));

  const std::string der = a->derRaiz();
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), d);
  std::string corto;
  // The first 6 bytes of the digest become 12 lowercase hex digits, the part of the identifier
  // that ties it to this root.
  for (int i = 0; i < 6; ++i) corto += fmt::format("{:02x}", d[i]);
  const std::string id = std::string(MOSKELA_PREFIJO_PERFIL) + ".punto-de-venta." + corto;
  const std::string datos = entre(perfil, "<data>", "</data>");
  // The expected text below reuses `datos` as taken from the profile, so this is the check that
  // proves the embedded certificate right.
  EXPECT_EQ(deBase64(datos), der);
  std::array<unsigned char, 32> digest;
  std::copy(d, d + 32, digest.begin());
  // Number 1 belongs to the certificate payload and number 2 to the profile around it.
  const std::string u1 = tablet::uuidDePerfil(digest, 1), u2 = tablet::uuidDePerfil(digest, 2);
  EXPECT_NE(u1, u2);
  for (const auto& u : {u1, u2}) {
    ASSERT_EQ(u.size(), 36u);
    // A UUID is grouped 8-4-4-4-12. The third group starts at 8+1+4+1 = 14 and the fourth at
    // 14+4+1 = 19.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << u;
  }
  const std::string esperado =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>PayloadContent</key>\n"
      "\t<array>\n"
      "\t\t<dict>\n"
      "\t\t\t<key>PayloadCertificateFileName</key><string>punto-de-venta.cer</string>\n"
      "\t\t\t<key>PayloadContent</key><data>" + datos + "</data>\n"
      "\t\t\t<key>PayloadDescription</key><string>Certificado del punto de venta en la red de la tienda.</string>\n"
      "\t\t\t<key>PayloadDisplayName</key><string>Tienda &amp; &lt;Centro&gt;</string>\n"
      "\t\t\t<key>PayloadIdentifier</key><string>" + id + ".certificado</string>\n"
      "\t\t\t<key>PayloadType</key><string>com.apple.security.root</string>\n"
      "\t\t\t<key>PayloadUUID</key><string>" + u1 + "</string>\n"
      "\t\t\t<key>PayloadVersion</key><integer>1</integer>\n"
      "\t\t</dict>\n"
      "\t</array>\n"
      "\t<key>PayloadDescription</key><string>Permite usar la cámara para escanear en el punto de venta de esta tienda. "
      "Solo vale para direcciones de la red local.</string>\n"
      "\t<key>PayloadDisplayName</key><string>Tienda &amp; &lt;Centro&gt;</string>\n"
      "\t<key>PayloadIdentifier</key><string>" + id + "</string>\n"
      "\t<key>PayloadOrganization</key><string>Punto de venta</string>\n"
      "\t<key>PayloadRemovalDisallowed</key><false/>\n"
      "\t<key>PayloadType</key><string>Configuration</string>\n"
      "\t<key>PayloadUUID</key><string>" + u2 + "</string>\n"
      "\t<key>PayloadVersion</key><integer>1</integer>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(perfil, esperado);
  // Another root, another profile.
  auto otra = autoridadLlamada("Tienda & <Centro>");
  // The first PayloadUUID in the text is the certificate's, hence the comparison with u1. The
  // length is checked first because a missing key would give an empty string, which also differs
  // from u1. Both roots have the same name, so the difference comes from the certificate.
  EXPECT_EQ(entre(tablet::perfilDeApple(*otra), "<key>PayloadUUID</key><string>", "<").size(), 36u);
  EXPECT_NE(entre(tablet::perfilDeApple(*otra), "<key>PayloadUUID</key><string>", "<"), u1);
}

TEST(Plantilla, CadaCampoSeEscapaPorSuContexto) {
  // U appears once in each context: as a link, as HTML text and as a script value. The js field
  // writes its own quotes, so the template has none around it.
  auto p = tablet::Plantilla::leer("<p>{{N}}</p><a href=\"{{U|enlace}}/x\">{{U}}</a><script>var u = {{U|js}};</script>");
  ASSERT_TRUE(p) << p.error().mensaje();
  struct Caso {
    std::string n, u, esperado;
  } casos[] = {
      {"Tienda", "https://192.168.1.20:8080",
       "<p>Tienda</p><a href=\"https://192.168.1.20:8080/x\">https://192.168.1.20:8080</a><script>var u = \"https://192.168.1.20:8080\";</script>"},
      {"A & <b>\"'", "https://a/\"><script>",
       "<p>A &amp; &lt;b&gt;&#34;&#39;</p><a href=\"https://a/%22%3E%3Cscript%3E/x\">https://a/&#34;&gt;&lt;script&gt;</a>"
       "<script>var u = \"https://a/\\u0022\\u003e\\u003cscript\\u003e\";</script>"},
      {"", "javascript:alert(1)",
       "<p></p><a href=\"#ZgotmplZ/x\">javascript:alert(1)</a><script>var u = \"javascript:alert(1)\";</script>"},
      {"", "http://x/</script>\xE2\x80\xA8",
       "<p></p><a href=\"http://x/%3C/script%3E%E2%80%A8/x\">http://x/&lt;/script&gt;\xE2\x80\xA8</a>"
       "<script>var u = \"http://x/\\u003c/script\\u003e\\u2028\";</script>"},
  };
  for (const auto& c : casos) EXPECT_EQ(p->llenar({{"N", c.n}, {"U", c.u}}), c.esperado) << c.u;

  // A field left open, an unknown filter and an empty name are refused when the template is read,
  // before there are values to fill in.
  for (std::string mala : {"<p>{{N</p>", "{{U|css}}", "{{|js}}"}) EXPECT_FALSE(tablet::Plantilla::leer(mala)) << mala;
  EXPECT_TRUE(tablet::prepararPlantilla());
}

TEST(Paginas, DireccionParaTablets) {
  struct Caso {
    std::string local;
    std::vector<std::string> equipo;
    std::string esperada;
  } casos[] = {
      {"192.168.1.20", {"10.0.0.5"}, "192.168.1.20:8080"},
      {"::ffff:192.168.1.20", {}, "192.168.1.20:8080"},
      {"127.0.0.1", {"8.8.8.8", "no es una dirección", "10.0.0.5", "192.168.0.2"}, "10.0.0.5:8080"},
      {"127.0.0.1", {}, "127.0.0.1:8080"},
      {"127.0.0.1", {"8.8.8.8"}, "127.0.0.1:8080"},
      {"8.8.4.4", {"172.16.3.4"}, "172.16.3.4:8080"},
      {"", {"172.31.255.1"}, "172.31.255.1:8080"},
  };
  for (const auto& c : casos) {
    web::Peticion p;
    p.ipLocal = c.local;
    EXPECT_EQ(tablet::direccionParaTablets(p, 8080, c.equipo), c.esperada) << c.local;
  }
}

TEST(Paginas, RutasConAutoridad) {
  CarpetaTemporal t;
  auto autoridad = autoridadNueva(t);
  ASSERT_TRUE(autoridad);
  Paginas s(autoridad, {"8.8.8.8", "192.168.1.20"});
  // An empty `tipo` or `disposicion` means the header is absent, since looking up a missing field
  // gives an empty string. %6F is 'o', so "/tablet/%6Fk" must be decoded before it is matched and
  // answers as /tablet/ok does. Queries do not affect the match.
  struct Caso {
    http::verb metodo;
    std::string destino;
    unsigned estado;
    std::string tipo, disposicion;
  } casos[] = {
      {http::verb::get, "/tablet", 200, "text/html; charset=utf-8", ""},
      {http::verb::get, "/tablet/", 200, "text/html; charset=utf-8", ""},
      {http::verb::get, "/tablet/ok?t=123", 204, "", ""},
      {http::verb::get, "/tablet/datos", 200, "application/json", ""},
      {http::verb::get, "/tablet/certificado.crt", 200, "application/x-x509-ca-cert", "attachment; filename=\"punto-de-venta.crt\""},
      {http::verb::head, "/tablet/certificado.crt", 200, "application/x-x509-ca-cert", "attachment; filename=\"punto-de-venta.crt\""},
      {http::verb::get, "/tablet/certificado.mobileconfig?x=1", 200, "application/x-apple-aspen-config",
       "attachment; filename=\"punto-de-venta.mobileconfig\""},
      {http::verb::get, "/tablet/otra", 404, "text/plain; charset=utf-8", ""},
      {http::verb::get, "/tablet/%6Fk", 204, "", ""},
      {http::verb::post, "/tablet", 405, "text/plain; charset=utf-8", ""},
      {http::verb::put, "/tablet/ok", 405, "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : casos) {
    auto r = s.pedir(c.metodo, c.destino);
    SCOPED_TRACE(c.destino);
    EXPECT_EQ(r.result_int(), c.estado);
    EXPECT_EQ(std::string(r[http::field::content_type]), c.tipo);
    EXPECT_EQ(std::string(r[http::field::content_disposition]), c.disposicion);
    // Errors carry these two headers as well: the 404 and 405 rows pass through the same checks.
    EXPECT_EQ(r[http::field::cache_control], "no-store");
    EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
  }
  // The download is the raw DER, not PEM text.
  EXPECT_EQ(s.pedir(http::verb::get, "/tablet/certificado.crt").body(), autoridad->derRaiz());
  auto head = s.pedir(http::verb::head, "/tablet/certificado.crt");
  // HEAD has to announce the size that GET would send, although no body follows.
  EXPECT_EQ(head[http::field::content_length], std::to_string(autoridad->derRaiz().size()));
  EXPECT_EQ(s.pedir(http::verb::get, "/tablet/certificado.mobileconfig").body(), tablet::perfilDeApple(*autoridad));
  EXPECT_EQ(s.pedir(http::verb::get, "/tablet/ok?t=123").body(), "");
  EXPECT_EQ(s.pedir(http::verb::get, "/tablet/otra").body(), "404 page not found\n");
  EXPECT_EQ(s.pedir(http::verb::post, "/tablet").body(), "Solo lectura.\n");
  // Dialled at 127.0.0.1: the computer's first private address.
  EXPECT_EQ(s.pedir(http::verb::get, "/tablet/datos").body(),
            "{\"pagina\":\"http://192.168.1.20:8080/tablet\",\"segura\":\"https://192.168.1.20:8080\"}\n");
  // Everything else, /tablets included, goes on to the next handler.
  for (std::string otra : {"/tablets", "/tabletas", "/", "/api/ventas"}) {
    auto r = s.pedir(http::verb::get, otra);
    EXPECT_EQ(r.body(), "siguiente " + otra);
    // The headers set on the tablet pages must not leak into the answers of the next handler.
    EXPECT_EQ(r.find(http::field::cache_control), r.end()) << otra;
  }

  // Requested without Accept-Encoding, so this is the plain text that the compressed copy is
  // compared with below.
  auto pagina = s.pedir(http::verb::get, "/tablet").body();
  for (std::string se : std::vector<std::string>{"<title>Activar la cámara</title>", "<html lang=\"es\">", "Activar la cámara en esta tablet",
                         "href=\"https://192.168.1.20:8080/#/recibir\"", "var segura = \"https://192.168.1.20:8080\";",
                         "activa <b>" + autoridad->nombre() + "</b>", "id=\"lista\"", "id=\"pasos\"", "id=\"ios\"",
                         "id=\"safari\"", "id=\"android\"", "id=\"otro\"", "id=\"comprobar\"", "id=\"falta\" class=\"aviso\" role=\"status\"",
                         "Este certificado solo vale para direcciones de la red local: no le da acceso a nada de tu tablet ni a sitios de internet.",
                         "Abre esta página en Safari: otros navegadores del iPad no pueden instalar el perfil.",
                         "Todavía no queda. Revisa que hayas hecho todos los pasos y que estés en el Wi-Fi de la tienda."})
    EXPECT_NE(pagina.find(se), std::string::npos) << se;
  EXPECT_EQ(pagina.find("src=\"http"), std::string::npos) << "nothing from outside the server";
  // Gzipped for a browser that takes it, the same page.
  http::fields gz;
  gz.set(http::field::accept_encoding, "gzip, deflate, br");
  auto comprimida = s.pedir(http::verb::get, "/tablet", gz);
  EXPECT_EQ(comprimida[http::field::content_encoding], "gzip");
  EXPECT_EQ(comprimida[http::field::vary], "Accept-Encoding");
  EXPECT_LT(comprimida.body().size(), pagina.size() / 2);
  // The client does not undo the content encoding, so the body is still gzip and is unpacked here.
  EXPECT_EQ(descomprimir(comprimida.body()), pagina);
}

// With no authority even an unknown path such as /tablet/otra answers 503 instead of 404, so the
// authority is checked before the route is looked up.
TEST(Paginas, SinAutoridad) {
  Paginas s(nullptr, {"192.168.1.20"});
  for (std::string ruta : {"/tablet", "/tablet/", "/tablet/ok?t=1", "/tablet/certificado.crt", "/tablet/otra"}) {
    auto r = s.pedir(http::verb::get, ruta);
    EXPECT_EQ(r.result_int(), 503u) << ruta;
    EXPECT_EQ(r.body(), "Este servidor no pudo preparar su certificado: revisa la bitácora.\n");
    EXPECT_EQ(r[http::field::cache_control], "no-store");
    EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
  }
  // The method is judged before the authority.
  auto r = s.pedir(http::verb::post, "/tablet");
  EXPECT_EQ(r.result_int(), 405u);
  EXPECT_EQ(r.body(), "Solo lectura.\n");
  // Paths outside the tablet pages keep working without a certificate.
  EXPECT_EQ(s.pedir(http::verb::get, "/tablets").body(), "siguiente /tablets");
}
