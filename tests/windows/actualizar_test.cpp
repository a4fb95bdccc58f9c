// The whole update on Windows under Wine, as a shop gets it: 9.1.0 installed by its installer
// into a folder with blanks and an accent, the cloud (the test's own, on loopback) publishing
// 9.2.0 with a manifest signed by the key the test's builds trust, `actualizar`, and then what
// the updater does by itself: the download checked, the backup, the rescue task, the installer
// started with /S outside the server's job, the service back as 9.2.0, the outcome recorded and
// the rescue removed. MariaDB and PHP for Windows, and Windows' scheduler and PowerShell (which
// Wine only stubs), are stand-ins that record their calls.
#include <gtest/gtest.h>

#include <windows.h>
#include <openssl/pem.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "apoyo/puertos.hpp"
#include "apoyo/temporal.hpp"
#include "apoyo/windows.hpp"
#include "comun/escritor.hpp"
#include "plataforma/proceso.hpp"
#include "web/http.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apoyo::leer;
using apoyo::pedir;
using apoyo::pronto;
using apoyo::ancho;
using apoyo::rutaWindows;
using apoyo::correrLinea;

namespace {

// The cloud: the files of a folder, by their paths; `publicar` changes the folder.
struct Nube {
  asio::io_context io;
  asio::ip::tcp::acceptor a{io, {asio::ip::address_v4::loopback(), 0}};
  std::mutex mu;
  fs::path carpeta;
  web::ServidorHTTP servidor;
  std::thread hilo;
  void publicar(fs::path c) {
    std::lock_guard l(mu);
    carpeta = std::move(c);
  }
  explicit Nube(fs::path c)
      : carpeta(std::move(c)), servidor([this](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
          std::string ruta = p.ruta;
          ruta.erase(0, ruta.find_first_not_of('/'));
          fs::path archivo;
          {
            std::lock_guard l(mu);
            archivo = carpeta / ruta;
          }
          if (p.ruta.find("..") != std::string::npos || !fs::is_regular_file(archivo)) {
            co_await r.enviar(web::texto(p, http::status::not_found, ""));
            co_return;
          }
          co_await r.enviar(web::texto(p, http::status::ok, leer(archivo)));
        }) {
    asio::co_spawn(io, servidor.servir(a), [](std::exception_ptr, boost::system::error_code) {});
    hilo = std::thread([this] { io.run(); });
  }
  ~Nube() {
    auto f = asio::co_spawn(io, servidor.cerrar(500ms), asio::use_future);
    f.wait_for(10s);
    io.stop();
    hilo.join();
  }
  int puerto() const { return a.local_endpoint().port(); }
};



struct Salida {
  int codigo = -1;
  std::string salida, error;
};

Salida moskela(const fs::path& programa, const std::vector<std::string>& args) {
  auto salida = std::make_shared<comun::Memoria>(), error = std::make_shared<comun::Memoria>();
  auto fin = plataforma::ejecutar({programa.string(), args, "", {}, 0}, salida, error, 120s);
  return {fin ? fin->codigo : -1, salida->texto(), error->texto()};
}

std::string campo(const std::string& json, const std::string& clave) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + clave + "\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
  return "";
}

fs::path carpetaDeWindows() {
  wchar_t w[MAX_PATH];
  GetWindowsDirectoryW(w, MAX_PATH);
  return fs::path(w);
}

}  // namespace

TEST(ActualizarConSustitutosDeMariaDBPHPYProgramador, DeLaNubeALaVersionNuevaEnMarcha) {
  // Windows' scheduler and PowerShell in this test's own prefix: stand-ins.
  const fs::path windows = carpetaDeWindows();
  const fs::path schtasks = windows / "system32" / "schtasks.exe";
  // Wine's search path has no WindowsPowerShell folder: the stand-in goes where it looks.
  const fs::path powershell = windows / "system32" / "powershell.exe";
  for (const auto& p : {schtasks, powershell}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(rutaWindows(SUSTITUTO_EXE), p, fs::copy_options::overwrite_existing);
    fs::remove(p.parent_path() / "llamadas.txt");
  }
  fs::remove(windows / "tarea-de-rescate.txt");

  Nube nube(fs::path(rutaWindows(NUBE)) / "9.2.0");
  CarpetaTemporal t;
  const fs::path base = t.fs() / L"Punto de Venta" / L"Sucursal Pe\u00F1\u00F3n";
  const fs::path datos = base / "datos", programa = base / "programa" / "moskela.exe";
  const int web = puertoLibreCualquiera(), puertoBase = puertoLibreCualquiera();
  fs::create_directories(datos);
  std::ofstream(datos / "servidor.json") << "{\"puerto_web\": " << web << ", \"puerto_base\": " << puertoBase << "}";
  std::ofstream(datos / ".env") << "POS_NUBE_URL=http://127.0.0.1:" << nube.puerto() << "/\n";
  struct AlFinal {
    fs::path programa;
    ~AlFinal() { (void)moskela(programa, {"desinstalar"}); }
  } alFinal{programa};

  ASSERT_EQ(correrLinea(L"\"" + ancho(rutaWindows(INSTALADOR_VIEJO)) + L"\" /S /D=" + base.wstring()), 0)
      << leer(datos / "logs" / "instalador.log");
  ASSERT_TRUE(pronto([&] { return pedir(web, "/").first == 200; })) << leer(datos / "logs" / "servidor.log");
  ASSERT_EQ(moskela(programa, {"version"}).salida, "9.1.0\n");
  std::ofstream(datos / "nota-de-la-tienda.txt") << "no se toca";

  auto pedido = moskela(programa, {"actualizar"});
  ASSERT_EQ(pedido.codigo, 0) << pedido.error;
  // The updater's first pass comes a minute after its start, and takes the request then.
  const fs::path estado = datos / "storage" / "app" / "actualizacion.json";
  EXPECT_TRUE(pronto(
      [&] {
        const std::string e = leer(estado);
        return campo(e, "estado") == "fallo" || (campo(e, "estado") == "al_dia" && campo(e, "instalada") == "9.2.0");
      },
      300s));
  ASSERT_EQ(campo(leer(estado), "estado"), "al_dia")
      << leer(estado) << leer(datos / "logs" / "servidor.log") << leer(datos / "logs" / "instalador.log");
  EXPECT_EQ(campo(leer(estado), "detalle").rfind("Actualizado el ", 0), 0u) << leer(estado);
  EXPECT_EQ(campo(leer(estado), "intento"), "9.2.0");
  EXPECT_EQ(moskela(programa, {"version"}).salida, "9.2.0\n");
  EXPECT_TRUE(pronto([&] { return pedir(web, "/").first == 200; })) << leer(datos / "logs" / "servidor.log");
  auto dice = moskela(programa, {"estado"});
  EXPECT_NE(dice.salida.find("Servicio: funcionando"), std::string::npos) << dice.salida;
  EXPECT_NE(dice.salida.find("Versi\xC3\xB3n: 9.2.0 \xC2\xB7 actualizaciones: al d\xC3\xAD" "a\n"), std::string::npos) << dice.salida;
  // HTTPS as before the update, from the same authority: the tablets keep trusting it.
  BIO* b = BIO_new_file((datos / "tls" / "autoridad.crt").string().c_str(), "r");
  ASSERT_NE(b, nullptr);
  X509* raiz = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(raiz, nullptr);
  EXPECT_EQ(pedir(web, "/", raiz).first, 200);
  X509_free(raiz);

  // What the updater and the installer wrote, in Spanish, in the order they did it.
  const std::string log = leer(datos / "logs" / "servidor.log");
  std::size_t donde = 0;
  for (const char* linea : {"Pidieron actualizar ahora.", "Instalando la versi\xC3\xB3n 9.2.0: primero un respaldo de la base\xE2\x80\xA6",
                            "Instalador de la versi\xC3\xB3n 9.2.0 en marcha: el servicio se reinicia en un momento.",
                            "Actualizado a la versi\xC3\xB3n 9.2.0."}) {
    auto i = log.find(linea, donde);
    EXPECT_NE(i, std::string::npos) << linea << "\n" << log;
    if (i != std::string::npos) donde = i;
  }
  EXPECT_EQ(log.find("exit status"), std::string::npos) << log;
  EXPECT_NE(leer(datos / "logs" / "instalador.log").find("Actualizando el punto de venta de "), std::string::npos);
  // The backup before the installation; the download gone once installed; the data untouched.
  EXPECT_EQ(std::distance(fs::directory_iterator(datos / "respaldos"), fs::directory_iterator()), 1);
  // The installer still ran as the new version started, and held its file: the next pass of the
  // updater (a minute) removes it.
  EXPECT_TRUE(pronto([&] { return fs::is_empty(datos / "actualizaciones"); }, 150s)) << [&] {
    std::string r;
    for (const auto& e : fs::directory_iterator(datos / "actualizaciones")) r += e.path().filename().string() + " ";
    return r;
  }();
  EXPECT_EQ(leer(datos / "nota-de-la-tienda.txt"), "no se toca");

  // The rescue task: made with the script that brings the service back, removed by the new version.
  const std::string ps = leer(powershell.parent_path() / "llamadas.txt");
  EXPECT_NE(ps.find("powershell -NoProfile -NonInteractive -Command $accion = New-ScheduledTaskAction -Execute 'cmd.exe' "
                    "-Argument '/c sc config PuntoDeVenta start= auto & sc start PuntoDeVenta'"),
            std::string::npos)
      << ps;
  EXPECT_NE(ps.find("Register-ScheduledTask -TaskName 'PuntoDeVenta-rescate'"), std::string::npos) << ps;
  const std::string st = leer(schtasks.parent_path() / "llamadas.txt");
  EXPECT_NE(st.find("schtasks /Delete /TN PuntoDeVenta-rescate /F"), std::string::npos) << st;
  EXPECT_FALSE(fs::exists(windows / "tarea-de-rescate.txt")) << "the rescue task is gone";

  // Read before what follows: the downtime line is the first update's.
  const std::string logPrimera = log;

  // 9.3.0, an installer whose new version does not start (its `instalar` fails): the installer
  // puts 9.2.0 back and starts it, and that start records the failure and removes the rescue.
  auto dueno = [&](const std::string& version) {
    auto r = moskela(programa, {"actualizar"});
    EXPECT_EQ(r.codigo, 0) << r.error;
    return pronto(
        [&] {
          const std::string e = leer(estado);
          return campo(e, "intento") == version && campo(e, "estado") == "fallo";
        },
        300s);
  };
  const std::string reintento = " no se complet\xC3\xB3; se vuelve a intentar en la pr\xC3\xB3xima madrugada.";
  std::ofstream(windows / "falla-artisan") << "x";
  nube.publicar(fs::path(rutaWindows(NUBE)) / "9.3.0");
  EXPECT_TRUE(dueno("9.3.0")) << leer(estado) << leer(datos / "logs" / "servidor.log") << leer(datos / "logs" / "instalador.log");
  fs::remove(windows / "falla-artisan");
  EXPECT_EQ(campo(leer(estado), "detalle"), "La instalaci\xC3\xB3n de la versi\xC3\xB3n 9.3.0" + reintento) << leer(estado);
  EXPECT_EQ(campo(leer(estado), "instalada"), "9.2.0");
  EXPECT_EQ(moskela(programa, {"version"}).salida, "9.2.0\n");
  EXPECT_TRUE(fs::exists(base / "programa.fallida")) << "the version that did not start, put aside";
  EXPECT_TRUE(pronto([&] { return pedir(web, "/").first == 200; })) << leer(datos / "logs" / "servidor.log");
  EXPECT_NE(leer(datos / "logs" / "servidor.log").find("La actualizaci\xC3\xB3n a la versi\xC3\xB3n 9.3.0 no qued\xC3\xB3 instalada: sigue la 9.2.0."),
            std::string::npos);
  EXPECT_FALSE(fs::exists(windows / "tarea-de-rescate.txt")) << "the rescue task is gone";

  // 9.4.0, an installer that only stops the service. The rescue task's action, run here as the
  // scheduler would twenty minutes later, brings 9.2.0 back, which records the failure.
  nube.publicar(fs::path(rutaWindows(NUBE)) / "9.4.0");
  auto r = moskela(programa, {"actualizar"});
  ASSERT_EQ(r.codigo, 0) << r.error;
  ASSERT_TRUE(pronto([&] { return moskela(programa, {"estado"}).salida.find("Servicio: detenido") != std::string::npos; }, 300s))
      << leer(estado) << leer(datos / "logs" / "servidor.log");
  std::smatch accion;
  const std::string guion = leer(windows / "tarea-de-rescate.txt");
  ASSERT_TRUE(std::regex_search(guion, accion, std::regex("-Execute 'cmd\\.exe' -Argument '([^']*)'"))) << guion;
  EXPECT_EQ(correrLinea(L"cmd.exe " + ancho(accion[1].str()), 120s), 0);
  EXPECT_TRUE(pronto([&] { return campo(leer(estado), "intento") == "9.4.0" && campo(leer(estado), "estado") == "fallo"; }, 120s))
      << leer(estado) << leer(datos / "logs" / "servidor.log");
  EXPECT_EQ(campo(leer(estado), "detalle"), "La instalaci\xC3\xB3n de la versi\xC3\xB3n 9.4.0" + reintento) << leer(estado);
  EXPECT_EQ(moskela(programa, {"version"}).salida, "9.2.0\n");
  EXPECT_TRUE(pronto([&] { return pedir(web, "/").first == 200; })) << leer(datos / "logs" / "servidor.log");
  EXPECT_FALSE(fs::exists(windows / "tarea-de-rescate.txt")) << "the rescue task is gone";
  EXPECT_EQ(leer(datos / "nota-de-la-tienda.txt"), "no se toca");

  // The update's downtime, for the benchmarks' notes: from the old server's stop to the new one's
  // "Listo".
  std::smatch m;
  std::regex corte(R"((\d\d):(\d\d):(\d\d) Deteniendo)"), vuelta(R"((\d\d):(\d\d):(\d\d) Listo: )");
  auto segundos = [](const std::smatch& x) { return std::stoi(x[1]) * 3600 + std::stoi(x[2]) * 60 + std::stoi(x[3]); };
  if (std::regex_search(logPrimera, m, corte)) {
    const int desde = segundos(m);
    std::string resto = m.suffix();
    if (std::regex_search(resto, m, vuelta)) std::printf("sin servicio durante la actualización: %d s\n", segundos(m) - desde);
  }
}
