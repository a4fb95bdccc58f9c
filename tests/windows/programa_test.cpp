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
#include "apoyo/windows.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using apoyo::leer;
using apoyo::pedir;
using apoyo::procesosLlamados;
using apoyo::pronto;
using apoyo::rutaWindows;

// What one run of the program left behind: its exit code, or -1 if there was none, with standard
// output and standard error kept apart.
struct Salida {
  int codigo = -1;
  std::string salida, error;
};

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
    // Ports picked for this installation, so that a run does not depend on fixed ones being free.
    // The tests expect to find both again, in the program's output and in the recorded calls.
    std::ofstream(base / "datos" / "servidor.json") << "{\"puerto_web\": " << web << ", \"puerto_base\": " << puertoBase << "}";
  }
  ~Tienda() {
    // A service left registered with automatic start would come back with the next wineserver.
    (void)moskela({"desinstalar"});
    pronto([] { return procesosLlamados({L"mariadbd.exe", L"php-cgi.exe"}) == 0; }, 30s);
  }
  Salida moskela(const std::vector<std::string>& args) {
    auto salida = std::make_shared<comun::Memoria>(), error = std::make_shared<comun::Memoria>();
    // If the run yields no result, `fin` is empty and the code becomes -1, which no test accepts
    // as success.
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
  // No secret on a command line, which any user of the computer can read.
  EXPECT_EQ(llamadas.find("password"), std::string::npos) << llamadas;
  // The password comes with the start-up file at the first start (gone once the base is ready).
  EXPECT_NE(llamadas.find("arranque.sql"), std::string::npos) << llamadas;
  EXPECT_FALSE(fs::exists(t.base / "datos" / "base" / "arranque.sql"));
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

// A service whose start fails (a worker's port taken by another program) ends the wait of
// `instalar` and `iniciar` at once, with the reason the server wrote in its log.
TEST(ProgramaConSustitutosDeMariaDBYPHP, UnServicioQueNoArrancaDiceElPorque) {
  Tienda t;
  asio::io_context io;
  tcp::acceptor otro(io, {asio::ip::address_v4::loopback(), 9101});
  const std::string razon = "el servicio se detuvo al arrancar: el puerto 9101 ya lo usa otro programa (\xC2\xBFqued\xC3\xB3 otro servidor corriendo?)";
  auto instalado = t.moskela({"instalar"});
  EXPECT_EQ(instalado.codigo, 1);
  EXPECT_NE(instalado.error.find("Error: " + razon + "\n"), std::string::npos) << instalado.salida << instalado.error;
  ASSERT_EQ(t.moskela({"detener"}).codigo, 0);
  auto iniciado = t.moskela({"iniciar"});
  EXPECT_EQ(iniciado.codigo, 1);
  EXPECT_NE(iniciado.error.find("Error: " + razon + "\n"), std::string::npos) << iniciado.salida << iniciado.error;
}

// The console's code pages come back as the program found them: the cmd window is the user's.
// Wine gives a console only on a terminal: the test command runs this test a second time under
// `script`, with MOSKELA_CON_CONSOLA set, where it must find one.
TEST(ProgramaEnLaConsola, DevuelveLasPaginasQueEncontro) {
  if (GetConsoleOutputCP() == 0) {
    if (std::getenv("MOSKELA_CON_CONSOLA")) FAIL() << "no console under the terminal";
    GTEST_SKIP() << "no console here: the run under a terminal checks this";
  }
  Tienda t;
  const UINT salida = GetConsoleOutputCP(), entrada = GetConsoleCP();
  ASSERT_TRUE(SetConsoleOutputCP(850) && SetConsoleCP(850));
  auto r = t.moskela({"version"});
  const UINT despues = GetConsoleOutputCP(), despuesEntrada = GetConsoleCP();
  SetConsoleOutputCP(salida);
  SetConsoleCP(entrada);
  EXPECT_EQ(r.codigo, 0);
  EXPECT_EQ(despues, 850u);
  EXPECT_EQ(despuesEntrada, 850u);
}
