// The whole branch server as a shop's administrator runs it: the built moskela on a temporary
// installation with Debian's MariaDB and PHP and the demo application. These tests use the
// fixed ports (workers 9101…, discovery 17778) and never run beside each other.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <openssl/pem.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "apoyo/cliente_http.hpp"
#include "apoyo/instalacion.hpp"
#include "apoyo/corrida.hpp"
#include "plataforma/red.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using apoyo::pedir;

// An installation laid out like the demo: the program, the demo application and screens, and
// links to Debian's PHP and MariaDB programs.
struct Tienda : InstalacionDePrueba {
  fs::path programa = base / "programa" / "moskela";
  int web = puertoLibreCualquiera();

  Tienda() {
    fs::copy_file(MOSKELA, programa);
    fs::create_directory_symlink(fs::path(DEMO) / "app", base / "programa" / "app");
    fs::create_directory_symlink(fs::path(DEMO) / "pantallas", base / "programa" / "pantallas");
    fs::create_directories(base / "programa" / "php");
    fs::create_symlink("/usr/bin/php", base / "programa" / "php" / "php");
    fs::create_symlink("/usr/bin/php-cgi", base / "programa" / "php" / "php-cgi");
    b.c.PuertoWeb = web;
    b.r = rutas::nuevasRutas(base.string(), b.c);
  }
  void configuracion(const std::string& extra = "") {
    std::ofstream(b.r.Config) << "{\"puerto_web\": " << web << ", \"puerto_base\": " << b.c.PuertoBase << extra << "}";
  }
  Corrida moskela(std::vector<std::string> args) { return correrPrograma(programa.string(), args, t.fs()); }
  std::unique_ptr<EnMarcha> correr() { return std::make_unique<EnMarcha>(programa.string(), std::vector<std::string>{"correr"}, t.fs()); }
};

std::string preguntarUDP(const std::string& que) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  s.send_to(asio::buffer(que), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 17778));
  timeval espera{2, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
  char buf[128];
  auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

bool udpLibre(int puerto) {
  asio::io_context io;
  asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(puerto)), ec);
  return !ec;
}

// The processes whose command line names the folder (the database and PHP of that installation).
std::vector<std::string> procesosDe(const std::string& carpeta) {
  std::vector<std::string> vivos;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string linea = leerTodo(fs::path("/proc") / e->d_name / "cmdline");
    std::error_code ec;
    std::string cwd = fs::read_symlink(fs::path("/proc") / e->d_name / "cwd", ec).string();
    if (linea.find(carpeta) != std::string::npos || cwd.find(carpeta) != std::string::npos)
      if (std::string(e->d_name) != std::to_string(::getpid())) vivos.push_back(std::string(e->d_name) + " " + linea);
  }
  if (d) ::closedir(d);
  return vivos;
}

// Everything the run held is given back. Processes may take a moment to be reaped by init, and
// a port may be borrowed for a moment by another test's outgoing connection: each check is
// given a few seconds.
bool pronto(const std::function<bool()>& cumple) {
  for (int i = 0; i < 100; ++i) {
    if (cumple()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cumple();
}

void todoLibre(Tienda& t) {
  EXPECT_TRUE(pronto([&] { return procesosDe(t.t.ruta()).empty(); })) << ::testing::PrintToString(procesosDe(t.t.ruta()));
  EXPECT_TRUE(pronto([&] { return plataforma::webLibre(t.web); }));
  EXPECT_TRUE(pronto([&] { return plataforma::puertoLibre(t.b.c.PuertoBase); }));
  for (int p = 9101; p <= 9104; ++p) EXPECT_TRUE(pronto([&] { return plataforma::puertoLibre(p); })) << p;
  EXPECT_TRUE(pronto([&] { return udpLibre(17778); }));
}

// HTTPS on the web port, the server's certificate checked against the installation's root.
// With `deAUno`, the client's handshake goes out one byte per write.
std::string pedirHTTPS(int puerto, const std::string& raiz, bool deAUno = false,
                       const std::string& pedido = "GET /api/productos HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), raiz.c_str());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");  // the leaf must name the address dialled
  BIO *interno = nullptr, *externo = nullptr;
  BIO_new_bio_pair(&interno, 0, &externo, 0);
  SSL_set_bio(ssl, interno, interno);
  SSL_set_connect_state(ssl);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)});
  std::string respuesta;
  bool enviado = false;
  for (int vuelta = 0; vuelta < 10000; ++vuelta) {
    if (SSL_is_init_finished(ssl) && !enviado) enviado = SSL_write(ssl, pedido.data(), static_cast<int>(pedido.size())) > 0;
    else if (!SSL_is_init_finished(ssl)) SSL_do_handshake(ssl);
    char buf[16384];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) respuesta.append(buf, n);
    if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) break;
    // What OpenSSL wants sent goes to the socket (a byte at a time when asked).
    while ((n = BIO_read(externo, buf, sizeof buf)) > 0) {
      if (!deAUno) {
        asio::write(s, asio::buffer(buf, n));
        continue;
      }
      for (int i = 0; i < n; ++i) {
        asio::write(s, asio::buffer(buf + i, 1));
        std::this_thread::sleep_for(1ms);
      }
    }
    boost::system::error_code ec;
    if (SSL_want_read(ssl) || !SSL_is_init_finished(ssl) || enviado) {
      std::size_t hay = s.read_some(asio::buffer(buf, sizeof buf), ec);
      if (ec) break;
      BIO_write(externo, buf, static_cast<int>(hay));
    }
  }
  long verificado = SSL_get_verify_result(ssl);
  SSL_free(ssl);
  BIO_free(externo);
  SSL_CTX_free(ctx);
  if (verificado != X509_V_OK) return "certificado no válido: " + std::to_string(verificado);
  return respuesta;
}

// The DER bytes of a PEM certificate file.
std::string derDe(const fs::path& pem) {
  std::string texto = leerTodo(pem);
  BIO* b = BIO_new_mem_buf(texto.data(), static_cast<int>(texto.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!x) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::string r(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(n, 0)));
  OPENSSL_free(der);
  X509_free(x);
  return r;
}

// A root that expired yesterday, with its own key, where the installation keeps its authority.
void autoridadVencida(const fs::path& carpeta) {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 5);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("vieja"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_gmtime_adj(X509_getm_notBefore(x), -3 * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), -86400);
  X509_set_pubkey(x, k);
  X509_sign(x, k, EVP_sha256());
  fs::create_directories(carpeta);
  BIO* c = BIO_new_file((carpeta / "autoridad.crt").c_str(), "w");
  PEM_write_bio_X509(c, x);
  BIO_free(c);
  BIO* l = BIO_new_file((carpeta / "autoridad.key").c_str(), "w");
  PEM_write_bio_PrivateKey(l, k, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(l);
  X509_free(x);
  EVP_PKEY_free(k);
}

// Connects and sends nothing; how long until the server closes, and what it sent meanwhile.
std::pair<std::chrono::steady_clock::duration, std::string> callado(int puerto) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)});
  auto desde = std::chrono::steady_clock::now();
  std::string recibido;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(recibido), ec);
  return {std::chrono::steady_clock::now() - desde, recibido};
}

}  // namespace

TEST(Servidor, InstalarCorrerYDetener) {
  Tienda t;
  t.configuracion();
  std::string perfil;

  auto primera = t.moskela({"instalar"});
  ASSERT_EQ(primera.codigo, 0) << primera.salida << primera.error;
  EXPECT_NE(primera.salida.find("Creando la base de datos…\n"), std::string::npos) << primera.salida;
  EXPECT_NE(primera.salida.find("Poniendo al día la estructura de la base…\n"), std::string::npos);
  // No service manager here: nothing runs yet, and the command says so instead of an address.
  EXPECT_NE(primera.salida.find("Listo para arrancar: el servidor corre con «moskela correr» y entonces atiende en "
                                "http://localhost:" + std::to_string(t.web) + "\n"),
            std::string::npos)
      << primera.salida;
  EXPECT_EQ(primera.salida.find("Listo. El punto de venta queda en"), std::string::npos);
  EXPECT_EQ(primera.salida.find("Desde las cajas: http://"), std::string::npos);
  for (const char* carpeta : {"logs", "respaldos", "base", "storage/app/public", "storage/framework/cache/data",
                              "storage/framework/sessions", "storage/framework/views", "storage/logs"})
    EXPECT_EQ(fs::status(t.base / "datos" / carpeta).permissions() & fs::perms::all, fs::perms::owner_all) << carpeta;
  auto secretos = rutas::leerSecretos(t.b.r.Secretos);
  ASSERT_TRUE(secretos);
  EXPECT_EQ(secretos->RootBase.size(), 24u);
  EXPECT_EQ(leerTodo(t.b.r.Env).find("APP_KEY=base64:") != std::string::npos, true);

  {
    auto servidor = t.correr();
    ASSERT_TRUE(servidor->esperarTexto("Listo: el punto de venta")) << servidor->textoSalida() << servidor->textoError();
    // libcurl and its dozen libraries are loaded at the first transfer, not at the start.
    EXPECT_EQ(leerTodo("/proc/" + std::to_string(servidor->pid) + "/maps").find("libcurl"), std::string::npos);
    // A client that never says a word is let go after 20 s, before the HTTP server (whose
    // header deadline is 15 s) ever sees it; meanwhile everyone else is served.
    auto silencio = std::async(std::launch::async, [&] { return callado(t.web); });
    auto productos = pedir(t.web, http::verb::get, "/api/productos");
    EXPECT_EQ(productos.result_int(), 200);
    EXPECT_NE(productos.body().find("Pan dulce"), std::string::npos) << productos.body();
    auto venta = pedir(t.web, http::verb::post, "/api/ventas", R"({"producto_id":2,"cantidad":3})");
    EXPECT_EQ(venta.result_int(), 201) << venta.body();
    EXPECT_EQ(pedir(t.web, http::verb::get, "/").result_int(), 200);
    EXPECT_EQ(preguntarUDP("punto-de-venta?"), R"({"programa":"punto-de-venta","puerto":)" + std::to_string(t.web) + "}");
    // HTTPS on the same port, with a leaf of the installation's own root, also when the
    // handshake arrives a byte at a time.
    const std::string raiz = (fs::path(t.b.r.Datos) / "tls" / "autoridad.crt").string();
    for (bool deAUno : {false, true}) {
      auto segura = pedirHTTPS(t.web, raiz, deAUno);
      EXPECT_EQ(segura.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << segura.substr(0, 200);
      EXPECT_NE(segura.find("Pan dulce"), std::string::npos);
    }

    // The tablet pages, plain and over TLS.
    const std::string pedidoOk = "GET /tablet/ok?t=123 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(pedirHTTPS(t.web, raiz, false, pedidoOk).rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
    EXPECT_EQ(pedir(t.web, http::verb::get, "/tablet/ok?t=123").result_int(), 204);
    auto crt = pedir(t.web, http::verb::get, "/tablet/certificado.crt");
    EXPECT_EQ(crt.result_int(), 200);
    EXPECT_EQ(crt[http::field::content_type], "application/x-x509-ca-cert");
    EXPECT_EQ(crt.body(), derDe(raiz)) << "the download is the root's DER, byte for byte";
    perfil = pedir(t.web, http::verb::get, "/tablet/certificado.mobileconfig").body();
    EXPECT_NE(perfil.find("<key>PayloadType</key><string>com.apple.security.root</string>"), std::string::npos);
    EXPECT_EQ(pedir(t.web, http::verb::get, "/tablet/certificado.mobileconfig").body(), perfil);
    auto pagina = pedir(t.web, http::verb::get, "/tablet");
    EXPECT_EQ(pagina[http::field::cache_control], "no-store");
    EXPECT_NE(pagina.body().find("Activar la cámara en esta tablet"), std::string::npos);
    EXPECT_EQ(pedir(t.web, http::verb::post, "/tablet").result_int(), 405);
    EXPECT_EQ(pedir(t.web, http::verb::get, "/tablet/otra").result_int(), 404);
    // Each of them in the access log, the application's and the refused alike (the log is
    // written a second later at most).
    std::string accesos;
    EXPECT_TRUE(pronto([&] {
      accesos = leerTodo(fs::path(t.b.r.Logs) / "accesos.log");
      return accesos.find("\"GET /tablet/otra HTTP/1.1\" 404 ") != std::string::npos;
    })) << accesos;
    EXPECT_EQ(accesos.rfind("127.0.0.1 - - [", 0), 0u) << accesos;
    for (const char* linea : {"\"GET /api/productos HTTP/1.1\" 200 ", "\"POST /api/ventas HTTP/1.1\" 201 ",
                              "\"POST /tablet HTTP/1.1\" 405 ", "\"GET /tablet/otra HTTP/1.1\" 404 "})
      EXPECT_NE(accesos.find(linea), std::string::npos) << linea << "\n" << accesos;

    auto estado = t.moskela({"estado"});
    EXPECT_EQ(estado.codigo, 0);
    EXPECT_NE(estado.salida.find("Instalado en: " + t.base.string() + "\nPáginas: http://localhost:" + std::to_string(t.web) +
                                 " · base en el puerto " + std::to_string(t.b.c.PuertoBase) + " · 4 procesos de PHP\n"),
              std::string::npos)
        << estado.salida;
    EXPECT_NE(estado.salida.find("Servicio: no instalado\nSalud: Punto de venta: base y PHP contestan\n"), std::string::npos)
        << estado.salida;
    EXPECT_NE(estado.salida.find("Versión: desarrollo · actualizaciones: sin revisar todavía\n"), std::string::npos);

    // Linking while the server runs uses its database and leaves it running.
    auto enlace = t.moskela({"enlazar", "--forzar", "https://nube.ejemplo/", "NEG-12345678"});
    EXPECT_EQ(enlace.codigo, 0) << enlace.salida << enlace.error;
    EXPECT_NE(enlace.salida.find("Se borraron las ventas de esta sucursal."), std::string::npos) << enlace.salida;
    EXPECT_NE(enlace.salida.find("Listo: el servicio ya manda y recibe cambios con la nube.\n"), std::string::npos);
    auto malo = t.moskela({"enlazar", "nube", "LLAVE-SECRETA"});
    EXPECT_EQ(malo.codigo, 1);
    EXPECT_EQ(malo.error, "Error: php artisan pos:enlazar nube --no-interaction falló: exit status 1\n");
    EXPECT_EQ((malo.salida + malo.error).find("LLAVE-SECRETA"), std::string::npos);
    EXPECT_EQ(pedir(t.web, http::verb::get, "/salud").result_int(), 200);

    auto [duro, dijo] = silencio.get();
    EXPECT_GE(duro, 19s);
    EXPECT_LT(duro, 40s);
    EXPECT_EQ(dijo, "") << "nothing reached the HTTP server";

    EXPECT_EQ(servidor->senal(SIGINT), 0) << servidor->textoError();
    std::regex orden(R"(^\S+ \S+ Arrancando \(web en el puerto \d+, base en el \d+, 4 procesos de PHP\)\n(.*\n)*)"
                     R"(\S+ \S+ Listo: el punto de venta está en http://localhost:\d+\n(.*\n)*)"
                     R"(\S+ \S+ Deteniendo…\n(.*\n)*\S+ \S+ Detenido\.\n$)");
    EXPECT_TRUE(std::regex_match(servidor->textoSalida(), orden)) << servidor->textoSalida();
    EXPECT_EQ(leerTodo(fs::path(t.b.r.Logs) / "servidor.log"), servidor->textoSalida());
  }
  todoLibre(t);
  auto parado = t.moskela({"estado"});
  EXPECT_NE(parado.salida.find("El servidor web no contesta: GET http://127.0.0.1:" + std::to_string(t.web) +
                               "/salud: conexión rechazada\n"),
            std::string::npos)
      << parado.salida;

  // A damaged secrets file (one that reads as empty passwords among them): new passwords each
  // time, the database kept, and the next start applies them.
  auto anteriores = *secretos;
  const std::string entero = leerTodo(t.b.r.Secretos);
  for (std::string danado : {std::string("{}"), std::string("null"), std::string("[]"), entero.substr(0, entero.size() / 2)}) {
    std::ofstream(t.b.r.Secretos, std::ios::trunc) << danado;
    auto segunda = t.moskela({"instalar"});
    ASSERT_EQ(segunda.codigo, 0) << danado << "\n" << segunda.salida << segunda.error;
    EXPECT_EQ(segunda.salida.find("Creando la base de datos"), std::string::npos);
    auto nuevos = rutas::leerSecretos(t.b.r.Secretos);
    ASSERT_TRUE(nuevos) << danado;
    EXPECT_EQ(nuevos->RootBase.size(), 24u);
    EXPECT_NE(nuevos->ClaveBase, anteriores.ClaveBase) << danado;
    anteriores = *nuevos;
  }
  {
    auto servidor = t.correr();
    ASSERT_TRUE(servidor->esperarTexto("Listo: el punto de venta")) << servidor->textoSalida();
    auto ventas = pedir(t.web, http::verb::get, "/api/ventas");
    EXPECT_EQ(ventas.result_int(), 200) << ventas.body();
    EXPECT_EQ(ventas.body(), "[]") << "the forced link erased the sales; the database itself is the one from before";
    EXPECT_EQ(pedir(t.web, http::verb::get, "/api/productos").result_int(), 200);
    EXPECT_EQ(pedir(t.web, http::verb::get, "/tablet/certificado.mobileconfig").body(), perfil) << "the same profile after a restart";
    // Killed outright: its database and PHP die with it.
    EXPECT_EQ(servidor->senal(SIGKILL), 128 + SIGKILL);
  }
  todoLibre(t);

  // Linking with the database stopped starts one for the command and stops it again.
  auto enlace = t.moskela({"enlazar", "https://nube.ejemplo", "NEG-87654321"});
  EXPECT_EQ(enlace.codigo, 0) << enlace.salida << enlace.error;
  EXPECT_EQ(enlace.salida.find("Se borraron"), std::string::npos);
  EXPECT_TRUE(plataforma::puertoLibre(t.b.c.PuertoBase));
  EXPECT_NE(leerTodo(t.b.r.Env).find("POS_NUBE_URL=https://nube.ejemplo\n"), std::string::npos);

  auto pedido = t.moskela({"actualizar"});
  EXPECT_EQ(pedido.codigo, 0);
  EXPECT_EQ(pedido.salida,
            "Pedido. El servicio revisa en el próximo minuto: si hay versión nueva, respalda la base y la instala.\n"
            "El estado: moskela estado\n");
  EXPECT_TRUE(fs::exists(fs::path(t.b.r.Storage) / "app" / "actualizar-ahora.json"));

  // An authority that has expired is replaced at start: a new root, a new profile.
  const fs::path tls = fs::path(t.b.r.Datos) / "tls";
  autoridadVencida(tls);
  const std::string vencida = derDe(tls / "autoridad.crt");
  {
    auto servidor = t.correr();
    ASSERT_TRUE(servidor->esperarTexto("Listo: el punto de venta")) << servidor->textoSalida();
    EXPECT_EQ(servidor->textoSalida().find("Sin https"), std::string::npos) << servidor->textoSalida();
    const std::string nueva = derDe(tls / "autoridad.crt");
    EXPECT_FALSE(nueva.empty());
    EXPECT_NE(nueva, vencida);
    EXPECT_EQ(pedir(t.web, http::verb::get, "/tablet/certificado.crt").body(), nueva);
    EXPECT_NE(pedir(t.web, http::verb::get, "/tablet/certificado.mobileconfig").body(), perfil);
    EXPECT_EQ(pedirHTTPS(t.web, (tls / "autoridad.crt").string()).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(servidor->senal(SIGTERM), 0);
  }
  todoLibre(t);
}

TEST(Servidor, AntesDeArrancar) {
  Tienda t;
  t.configuracion();
  auto sinSecretos = t.moskela({"correr"});
  EXPECT_EQ(sinSecretos.codigo, 1);
  EXPECT_EQ(sinSecretos.error, "Error: falta " + t.b.r.Secretos + ": corre primero la instalación (moskela instalar)\n");
  auto enlace = t.moskela({"enlazar", "https://nube.ejemplo", "NEG-12345678"});
  EXPECT_EQ(enlace.error, "Error: falta " + t.b.r.Secretos + ": corre primero la instalación\n");

  ASSERT_TRUE(rutas::guardarJSON(t.b.r.Secretos, rutas::jsonDe(t.b.s)));
  auto sinBase = t.moskela({"correr"});
  EXPECT_EQ(sinBase.codigo, 1);
  EXPECT_EQ(sinBase.error, "Error: la base no está creada: corre primero la instalación (moskela instalar)\n");

  auto creada = t.b.Inicializar();
  ASSERT_TRUE(creada) << creada.error().mensaje();
  namespace ip = asio::ip;
  asio::io_context io;
  {
    ip::tcp::acceptor ocupa(io, {ip::address_v4::loopback(), static_cast<unsigned short>(t.web)});
    auto r = t.moskela({"correr"});
    EXPECT_EQ(r.error, "Error: el puerto " + std::to_string(t.web) + " ya lo usa otro programa: cámbialo en " + t.b.r.Config +
                           " (puerto_web)\n");
  }
  {
    ip::tcp::acceptor ocupa(io, {ip::address_v4::loopback(), static_cast<unsigned short>(t.b.c.PuertoBase)});
    auto r = t.moskela({"correr"});
    EXPECT_EQ(r.error, "Error: el puerto " + std::to_string(t.b.c.PuertoBase) + " ya lo usa otro programa: cámbialo en " +
                           t.b.r.Config + " (puerto_base)\n");
  }
  {
    ip::tcp::acceptor ocupa(io, {ip::address_v4::loopback(), 9103});
    auto r = t.moskela({"correr"});
    EXPECT_EQ(r.error, "Error: el puerto 9103 ya lo usa otro programa (¿quedó otro servidor corriendo?)\n");
  }
  EXPECT_EQ(procesosDe(t.t.ruta()), std::vector<std::string>{}) << "nothing was started";

  // The migrations fail (no PHP for the console): logged, and the server starts anyway. And
  // with no way to keep an authority (a file where its folder goes): plain HTTP only, said once.
  t.configuracion(", \"php\": \"/bin/false\"");
  std::ofstream(fs::path(t.b.r.Datos) / "tls") << "no es una carpeta";
  auto servidor = t.correr();
  ASSERT_TRUE(servidor->esperarTexto("Listo: el punto de venta")) << servidor->textoSalida();
  auto salida = servidor->textoSalida();
  EXPECT_NE(salida.find("Sin https para las tablets: "), std::string::npos) << salida;
  EXPECT_EQ(pedir(t.web, http::verb::get, "/").result_int(), 200);
  EXPECT_NE(pedirHTTPS(t.web, "/no/existe").rfind("HTTP/1.1 200", 0), 0u) << "no TLS without an authority";
  auto sinCertificado = pedir(t.web, http::verb::get, "/tablet/ok");
  EXPECT_EQ(sinCertificado.result_int(), 503);
  EXPECT_EQ(sinCertificado.body(), "Este servidor no pudo preparar su certificado: revisa la bitácora.\n");
  EXPECT_EQ(pedir(t.web, http::verb::post, "/tablet").result_int(), 405);
  EXPECT_NE(salida.find("Las migraciones fallaron: exit status 1\n"), std::string::npos) << salida;
  EXPECT_NE(salida.find("No se pudieron soltar las tareas apartadas: exit status 1\n"), std::string::npos) << salida;
  EXPECT_EQ(servidor->senal(SIGTERM), 0);
  EXPECT_NE(servidor->textoSalida().find("Detenido.\n"), std::string::npos);
  todoLibre(t);
}

TEST(Servidor, InstalarConPuertosOcupados) {
  Tienda t;
  namespace ip = asio::ip;
  asio::io_context io;
  boost::system::error_code ec;
  // Held here, or by someone else already: either way taken.
  ip::tcp::acceptor web(io), base(io);
  for (auto [a, p] : {std::pair{&web, 8080}, {&base, 3307}}) {
    a->open(ip::tcp::v4(), ec);
    a->bind({ip::address_v4::loopback(), static_cast<unsigned short>(p)}, ec);
    a->listen(16, ec);
  }
  if (!plataforma::webLibre(8081) || !plataforma::puertoLibre(3308)) GTEST_SKIP() << "8081 or 3308 is in use on this computer";
  auto r = t.moskela({"instalar"});
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  EXPECT_EQ(r.salida.rfind("El puerto 8080 ya lo usa otro programa: el punto de venta queda en el 8081.\n"
                           "El puerto 3307 ya lo usa otro programa: la base queda en el 3308.\n"
                           "Creando la base de datos…\n",
                           0),
            0u)
      << r.salida;
  auto c = rutas::leerConfiguracion(t.b.r.Config);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PuertoWeb, 8081);
  EXPECT_EQ(c->PuertoBase, 3308);
  EXPECT_NE(r.salida.find("entonces atiende en http://localhost:8081\n"), std::string::npos);
}

namespace {

// The sockets a process holds, as the kernel names them ("socket:[inode]").
std::set<std::string> socketsDe(int pid) {
  std::set<std::string> r;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), fin; !ec && it != fin; it.increment(ec)) {
    std::error_code e2;
    auto destino = fs::read_symlink(it->path(), e2).string();
    if (destino.rfind("socket:", 0) == 0) r.insert(destino);
  }
  return r;
}

// A process's children.
std::vector<int> hijosDe(int pid) {
  std::vector<int> r;
  // Without exceptions: /proc's listing can fail while a process listed in it ends (a worker
  // killed and started again), which once ended the whole test binary.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), fin; !ec && it != fin; it.increment(ec)) {
    const auto& e = *it;
    std::string n = e.path().filename().string();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    std::string stat = leerTodo(e.path() / "stat");
    auto cierre = stat.rfind(')');
    if (cierre == std::string::npos) continue;
    std::istringstream resto(stat.substr(cierre + 2));
    std::string estado;
    int padre = 0;
    resto >> estado >> padre;
    if (padre == pid) r.push_back(std::stoi(n));
  }
  return r;
}

}  // namespace

TEST(Servidor, MilesDePeticionesConTrabajadoresQueSeRenuevanYLaSalidaCerrada) {
  // 2,200 requests over eight kept-alive connections: each worker ends after its 500 and is
  // started again, and every request is answered 200, none left waiting. Meanwhile the console
  // that ran the server has gone (its output is a pipe nobody reads any more): the server's
  // next log lines must not end it. No child holds a socket of the server's.
  Tienda t;
  t.configuracion();
  auto instalado = t.moskela({"instalar"});
  ASSERT_EQ(instalado.codigo, 0) << instalado.salida << instalado.error;
  EnMarcha servidor(t.programa.string(), {"correr"}, t.t.fs(), true);
  ASSERT_TRUE(servidor.esperarTexto("Listo: el punto de venta")) << servidor.textoSalida() << servidor.textoError();
  servidor.cerrarTuberia();

  std::atomic<int> bien{0};
  std::vector<std::string> fallas;
  std::mutex mu;
  std::vector<std::thread> clientes;
  // Each request with a deadline of its own: one left waiting shows as a failure, not a stuck test.
  auto cliente = [&]() -> asio::awaitable<void> {
    beast::tcp_stream s(co_await asio::this_coro::executor);
    s.expires_after(30s);
    co_await s.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(t.web)),
                             asio::use_awaitable);
    for (int i = 0; i < 275; ++i) {
      http::request<http::empty_body> req{http::verb::get, "/up", 11};
      req.set(http::field::host, "localhost");
      beast::flat_buffer b;
      http::response<http::string_body> r;
      s.expires_after(30s);
      auto [e1, n1] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
      auto [e2, n2] = co_await http::async_read(s, b, r, asio::as_tuple(asio::use_awaitable));
      auto ec = e1 ? e1 : e2;
      if (!ec && r.result_int() == 200) {
        ++bien;
        continue;
      }
      std::lock_guard l(mu);
      fallas.push_back(ec ? ec.message() : std::to_string(r.result_int()) + " " + r.body().substr(0, 80));
      if (ec) co_return;
    }
  };
  for (int k = 0; k < 8; ++k)
    clientes.emplace_back([&] {
      asio::io_context c;
      asio::co_spawn(c, cliente(), asio::detached);
      c.run();
    });
  for (auto& c : clientes) c.join();
  EXPECT_EQ(bien.load(), 2200) << ::testing::PrintToString(fallas);
  // 2,200 requests over four workers of 500: at least one reached its 500 and was started again
  // (which one depends on the order they were taken in; its line may follow the last answer).
  const std::regex renovado(R"(PHP 127\.0\.0\.1:910[1-4] terminó \(<nil>\); se vuelve a levantar)");
  std::string log;
  for (int i = 0; i < 50 && !std::regex_search(log = leerTodo(fs::path(t.b.r.Logs) / "servidor.log"), renovado); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::regex_search(log, renovado)) << log;

  auto mios = socketsDe(servidor.pid);
  ASSERT_FALSE(mios.empty());
  auto hijos = hijosDe(servidor.pid);
  // The scheduler's run of a whole minute may be a child too at this moment: only the
  // supervised ones are counted.
  std::size_t supervisados = 0;
  for (int h : hijos) {
    auto nombre = leerTodo(fs::path("/proc") / std::to_string(h) / "comm");
    supervisados += nombre == "mariadbd\n" || nombre == "php-cgi\n";
  }
  EXPECT_EQ(supervisados, 5u) << "the database and four workers";
  for (int h : hijos) {
    std::vector<std::string> comunes;
    for (const auto& s : socketsDe(h))
      if (mios.count(s)) comunes.push_back(s);
    EXPECT_TRUE(comunes.empty()) << leerTodo(fs::path("/proc") / std::to_string(h) / "cmdline") << " holds "
                                 << ::testing::PrintToString(comunes);
  }
  EXPECT_EQ(servidor.senal(SIGTERM), 0) << servidor.textoError();
  EXPECT_NE(leerTodo(fs::path(t.b.r.Logs) / "servidor.log").find("Detenido.\n"), std::string::npos);
  todoLibre(t);
}

namespace {

// A GET from a loopback address of the test's choice, read to the end, each read waiting at most
// 10 s: the status line, or what went wrong.
std::string pedirDesde(int puerto, const char* desde, const std::string& destino) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remoto{};
  local.sin_family = remoto.sin_family = AF_INET;
  ::inet_pton(AF_INET, desde, &local.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &remoto.sin_addr);
  remoto.sin_port = htons(static_cast<std::uint16_t>(puerto));
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string r;
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&remoto), sizeof remoto) != 0) {
    r = std::string("no conecta: ") + std::strerror(errno);
  } else {
    std::string pedido = "GET " + destino + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    (void)!::send(s, pedido.data(), pedido.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) r.append(buf, static_cast<std::size_t>(n));
    if (r.empty()) r = "sin respuesta";
  }
  ::close(s);
  return r.substr(0, r.find("\r\n"));
}

std::string limiteDeArchivos(int pid) {
  std::smatch m;
  std::string limites = leerTodo(fs::path("/proc") / std::to_string(pid) / "limits");
  return std::regex_search(limites, m, std::regex(R"(Max open files\s+(\d+)\s+(\d+))")) ? m[1].str() + ":" + m[2].str() : "?";
}

}  // namespace

TEST(Servidor, UnClienteConMilesDeConexionesNoAgotaLosDescriptores) {
  // Started with a soft limit of 256 descriptors and a hard one of 1,024: the server takes the
  // 1,024 and its children get the 256 back. One client then opens 600 connections that send a
  // header and never their bodies: past its share they are refused, and meanwhile another client
  // is served by the screens and by PHP, and a killed worker is started again.
  Tienda t;
  t.configuracion();
  auto instalado = t.moskela({"instalar"});
  ASSERT_EQ(instalado.codigo, 0) << instalado.salida << instalado.error;
  EnMarcha servidor("/usr/bin/prlimit", {"--nofile=256:1024", t.programa.string(), "correr"}, t.t.fs());
  ASSERT_TRUE(servidor.esperarTexto("Listo: el punto de venta")) << servidor.textoSalida() << servidor.textoError();
  EXPECT_EQ(limiteDeArchivos(servidor.pid), "1024:1024");
  auto hijos = hijosDe(servidor.pid);
  ASSERT_EQ(hijos.size(), 5u);
  for (int h : hijos) EXPECT_EQ(limiteDeArchivos(h), "256:1024") << leerTodo(fs::path("/proc") / std::to_string(h) / "cmdline");

  asio::io_context io;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> avalancha;
  const std::string cabecera = "POST /api/ventas HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  for (int i = 0; i < 600; ++i) {
    avalancha.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    auto& s = *avalancha.back();
    s.async_connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(t.web)}, [&s, &cabecera](boost::system::error_code ec) {
      if (!ec) asio::async_write(s, asio::buffer(cabecera), [](boost::system::error_code, std::size_t) {});
    });
  }
  std::thread hilo([&io] { io.run_for(90s); });
  // A failed assertion leaves the test early: the client's thread is ended then too.
  struct Fin {
    asio::io_context& io;
    std::thread& hilo;
    ~Fin() {
      io.stop();
      if (hilo.joinable()) hilo.join();
    }
  } fin{io, hilo};
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(pedirDesde(t.web, "127.0.0.2", "/up"), "HTTP/1.1 200 OK");
  EXPECT_EQ(pedirDesde(t.web, "127.0.0.2", "/"), "HTTP/1.1 200 OK");
  int trabajador = 0;
  for (int h : hijos)
    if (leerTodo(fs::path("/proc") / std::to_string(h) / "cmdline").find("php-cgi") != std::string::npos) trabajador = h;
  ASSERT_GT(trabajador, 0);
  ::kill(trabajador, SIGKILL);
  EXPECT_TRUE(pronto([&] {
    auto ahora = hijosDe(servidor.pid);
    return ahora.size() == 5u && std::find(ahora.begin(), ahora.end(), trabajador) == ahora.end();
  })) << "the worker was started again";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pedirDesde(t.web, "127.0.0.2", "/up"), "HTTP/1.1 200 OK");
  io.stop();
  hilo.join();
  avalancha.clear();
  const std::string log = leerTodo(fs::path(t.b.r.Logs) / "servidor.log");
  EXPECT_NE(log.find("127.0.0.1 llegó a su límite de 96 conexiones abiertas"), std::string::npos) << log;
  EXPECT_EQ(log.find("archivos abiertos"), std::string::npos) << log;
  EXPECT_EQ(servidor.senal(SIGTERM), 0) << servidor.textoError();
  todoLibre(t);
}
