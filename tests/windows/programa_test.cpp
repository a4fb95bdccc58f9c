// The real moskela.exe under Wine, as a shop's administrator uses it: the command words and their
// console output, `instalar` on a base folder with blanks, the service it registers started by
// Wine's service manager, HTTP and HTTPS on the web port (PHP through the pool), `estado`,
// `detener` and `desinstalar`. MariaDB and PHP for Windows do not exist here: the installation
// holds stand-ins of the test's own (sustituto.exe under their names), which record their calls.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "plataforma/proceso.hpp"
#include "apoyo/puertos.hpp"
#include "apoyo/temporal.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::string rutaWindows(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (auto& ch : p)
    if (ch == '/') ch = '\\';
  return p;
}

std::string leer(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The processes now running under one of these names.
int procesosLlamados(std::initializer_list<const wchar_t*> nombres) {
  int n = 0;
  HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL hay = Process32FirstW(h, &e); hay; hay = Process32NextW(h, &e))
    for (const wchar_t* nombre : nombres)
      if (_wcsicmp(e.szExeFile, nombre) == 0) ++n;
  CloseHandle(h);
  return n;
}

bool pronto(const std::function<bool()>& cumple, std::chrono::seconds limite = 60s) {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (cumple()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return cumple();
}

struct Salida {
  int codigo = -1;
  std::string salida, error;
};

// A GET, plain or over TLS checked against `raiz` for the address 127.0.0.1; each read waits at
// most 10 s. The status and the body, or what went wrong.
std::pair<int, std::string> pedir(int puerto, const std::string& destino, X509* raiz = nullptr) {
  asio::io_context io;
  tcp::endpoint donde{asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)};
  http::request<http::empty_body> req{http::verb::get, destino, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  http::response<http::string_body> r;
  beast::flat_buffer b;
  boost::system::error_code ec;
  auto plazo = [](SOCKET s) {
    DWORD ms = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  };
  if (!raiz) {
    tcp::socket s(io);
    s.connect(donde, ec);
    if (ec) return {0, ec.message()};
    plazo(s.native_handle());
    http::write(s, req, ec);
    if (!ec) http::read(s, b, r, ec);
  } else {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), raiz);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.native_handle()), "127.0.0.1");
    s.next_layer().connect(donde, ec);
    if (ec) return {0, ec.message()};
    plazo(s.next_layer().native_handle());
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return {0, "TLS: " + ec.message()};
    http::write(s, req, ec);
    if (!ec) http::read(s, b, r, ec);
  }
  if (ec && ec != http::error::end_of_stream) return {0, ec.message()};
  return {r.result_int(), r.body()};
}

// An installation laid out as a shop's: the real moskela.exe, the stand-ins, an application and
// screens, in a base folder whose name has blanks.
struct Tienda {
  CarpetaTemporal t;
  fs::path base = t.fs() / "Punto de Venta";
  fs::path programa = base / "programa" / "moskela.exe";
  fs::path binBase = base / "programa" / "mariadb" / "bin";
  fs::path php = base / "programa" / "php";
  int web = puertoLibreCualquiera();
  int puertoBase = puertoLibreCualquiera();

  Tienda() {
    fs::create_directories(binBase);
    fs::create_directories(php);
    fs::create_directories(base / "programa" / "app" / "public");
    fs::create_directories(base / "programa" / "pantallas");
    fs::create_directories(base / "datos");
    fs::copy_file(rutaWindows(MOSKELA_EXE), programa);
    for (const char* n : {"mariadbd", "mariadb-install-db", "mariadb", "mariadb-admin", "mariadb-dump"})
      fs::copy_file(rutaWindows(SUSTITUTO_EXE), binBase / (std::string(n) + ".exe"));
    for (const char* n : {"php", "php-cgi"}) fs::copy_file(rutaWindows(SUSTITUTO_EXE), php / (std::string(n) + ".exe"));
    std::ofstream(base / "programa" / "app" / "public" / "index.php") << "<?php echo 'hola';";
    std::ofstream(base / "programa" / "app" / "artisan") << "<?php";
    std::ofstream(base / "programa" / "pantallas" / "index.html") << "<!doctype html><title>Punto de venta</title>";
    std::ofstream(base / "datos" / "servidor.json") << "{\"puerto_web\": " << web << ", \"puerto_base\": " << puertoBase << "}";
  }
  ~Tienda() {
    // A service left registered with automatic start would come back with the next wineserver.
    (void)moskela({"desinstalar"});
    pronto([] { return procesosLlamados({L"mariadbd.exe", L"php-cgi.exe"}) == 0; }, 30s);
  }
  Salida moskela(const std::vector<std::string>& args) {
    auto salida = std::make_shared<comun::Memoria>(), error = std::make_shared<comun::Memoria>();
    auto fin = plataforma::ejecutar({programa.string(), args, t.ruta(), {}, 0}, salida, error, 120s);
    return {fin ? fin->codigo : -1, salida->texto(), error->texto()};
  }
};

}  // namespace

TEST(ProgramaConSustitutosDeMariaDBYPHP, PalabrasYSalidaEnUTF8) {
  Tienda t;
  auto uso = t.moskela({});
  EXPECT_EQ(uso.codigo, 2);
  EXPECT_EQ(uso.error.rfind("Servidor de la sucursal (punto de venta)\n\n  moskela instalar            deja todo listo y arranca el servicio\n", 0), 0u)
      << uso.error;
  EXPECT_NE(uso.error.find("  --carpeta C:\\PuntoDeVenta        si no está arriba de la carpeta del programa\n"), std::string::npos);
  auto version = t.moskela({"version"});
  EXPECT_EQ(version.codigo, 0);
  EXPECT_EQ(version.salida, "desarrollo\n");
  auto puerto = t.moskela({"puerto"});
  EXPECT_EQ(puerto.codigo, 0);
  EXPECT_EQ(puerto.salida, std::to_string(t.web));
  auto mala = t.moskela({"volar"});
  EXPECT_EQ(mala.codigo, 2);
}

TEST(ProgramaConSustitutosDeMariaDBYPHP, InstalarServicioHTTPSEstadoDetenerYDesinstalar) {
  Tienda t;
  ASSERT_EQ(procesosLlamados({L"mariadbd.exe", L"php-cgi.exe"}), 0) << "a stand-in left by an earlier run";
  auto instalado = t.moskela({"instalar"});
  ASSERT_EQ(instalado.codigo, 0) << instalado.salida << instalado.error;
  // The console gets UTF-8: "…" is three bytes.
  EXPECT_NE(instalado.salida.find("Creando la base de datos\xE2\x80\xA6\n"), std::string::npos) << instalado.salida;
  EXPECT_NE(instalado.salida.find("Poniendo al d\xC3\xAD" "a la estructura de la base\xE2\x80\xA6\n"), std::string::npos)
      << instalado.salida;
  EXPECT_NE(instalado.salida.find("Listo. El punto de venta queda en http://localhost:" + std::to_string(t.web) + "\n"),
            std::string::npos);
  const std::string llamadas = leer(t.binBase / "llamadas.txt");
  EXPECT_NE(llamadas.find("mariadb-install-db --datadir="), std::string::npos) << llamadas;
  EXPECT_NE(llamadas.find("--port=" + std::to_string(t.puertoBase)), std::string::npos) << llamadas;
  const std::string artisan = leer(t.php / "llamadas.txt");
  EXPECT_NE(artisan.find("artisan migrate --force --no-interaction"), std::string::npos) << artisan;

  // The service that `instalar` registered and started, from the real moskela.exe.
  ASSERT_TRUE(pronto([&] { return pedir(t.web, "/tablet/ok?t=1").first == 204; }))
      << pedir(t.web, "/tablet/ok?t=1").second << leer(t.base / "datos" / "logs" / "servidor.log");
  BIO* b = BIO_new_file((t.base / "datos" / "tls" / "autoridad.crt").string().c_str(), "r");
  ASSERT_NE(b, nullptr);
  X509* raiz = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(raiz, nullptr);
  auto segura = pedir(t.web, "/tablet/ok?t=2", raiz);
  EXPECT_EQ(segura.first, 204) << segura.second;
  X509_free(raiz);
  // PHP through the pool, on the Windows socket path, from the stand-in's FastCGI.
  auto api = pedir(t.web, "/api/productos?x=1");
  EXPECT_EQ(api.first, 200) << api.second << leer(t.base / "datos" / "logs" / "servidor.log") << leer(t.php / "llamadas.txt");
  EXPECT_EQ(api.second, "php-cgi sustituto: GET /api/productos?x=1\n");
  EXPECT_EQ(pedir(t.web, "/").second, "<!doctype html><title>Punto de venta</title>");

  auto estado = t.moskela({"estado"});
  EXPECT_EQ(estado.codigo, 0) << estado.error;
  EXPECT_NE(estado.salida.find("Servicio: funcionando\n"), std::string::npos) << estado.salida;

  auto detenido = t.moskela({"detener"});
  EXPECT_EQ(detenido.codigo, 0) << detenido.salida << detenido.error;
  EXPECT_TRUE(pronto([&] { return leer(t.base / "datos" / "logs" / "servidor.log").find("Detenido.\n") != std::string::npos; }))
      << leer(t.base / "datos" / "logs" / "servidor.log");
  EXPECT_TRUE(pronto([] { return procesosLlamados({L"mariadbd.exe", L"php-cgi.exe"}) == 0; }, 30s))
      << procesosLlamados({L"mariadbd.exe", L"php-cgi.exe"}) << " stand-ins left";
  EXPECT_NE(pedir(t.web, "/tablet/ok?t=3").first, 204);

  auto quitado = t.moskela({"desinstalar"});
  EXPECT_EQ(quitado.codigo, 0) << quitado.error;
  EXPECT_NE(quitado.salida.find("Se quit\xC3\xB3 el servicio."), std::string::npos) << quitado.salida;
  auto despues = t.moskela({"estado"});
  EXPECT_NE(despues.salida.find("Servicio: no instalado\n"), std::string::npos) << despues.salida;
}
