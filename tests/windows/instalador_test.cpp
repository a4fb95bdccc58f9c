// The Windows installer under Wine, as a shop gets it: a silent first installation into a folder
// with blanks and an accent, a silent update that finds the installation in use from its
// service, a second installation refused, an uninstaller of another folder that leaves the
// service alone, and the uninstaller that removes the program and keeps the data. MariaDB and
// PHP for Windows do not exist here: the installers carry stand-ins (sustituto.exe under their
// names), and two builds of the program of the test's own versions.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apoyo/puertos.hpp"
#include "apoyo/temporal.hpp"
#include "apoyo/windows.hpp"
#include "plataforma/proceso.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apoyo::leer;
using apoyo::pedir;
using apoyo::pronto;
using apoyo::ancho;
using apoyo::rutaWindows;
using apoyo::correrLinea;

namespace {



std::wstring entreComillas(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

// The command line of the registered service, or empty when there is none.
std::wstring lineaDelServicio() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return {};
  std::wstring linea;
  if (SC_HANDLE s = OpenServiceW(scm, L"PuntoDeVenta", SERVICE_QUERY_CONFIG)) {
    DWORD falta = 0;
    QueryServiceConfigW(s, nullptr, 0, &falta);
    std::vector<unsigned char> buf(falta ? falta : sizeof(QUERY_SERVICE_CONFIGW));
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (QueryServiceConfigW(s, cfg, static_cast<DWORD>(buf.size()), &falta) && cfg->lpBinaryPathName)
      linea = cfg->lpBinaryPathName;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
  return linea;
}

// A value of the entry in "Programas y características", or empty.
std::wstring entradaDesinstalar(const wchar_t* valor) {
  wchar_t buf[2048];
  DWORD n = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PuntoDeVenta", valor,
                   RRF_RT_REG_SZ, nullptr, buf, &n) != ERROR_SUCCESS)
    return {};
  return buf;
}

std::string versionDe(const fs::path& programa) {
  auto salida = std::make_shared<comun::Memoria>();
  auto fin = plataforma::ejecutar({programa.string(), {"version"}, "", {}, 0}, salida, nullptr, 60s);
  return fin && fin->codigo == 0 ? salida->texto() : "(no contestó)";
}

}  // namespace

TEST(InstaladorConSustitutosDeMariaDBYPHP, InstalaActualizaLaQueCorreYDesinstalaSinTocarLosDatos) {
  ASSERT_EQ(lineaDelServicio(), L"") << "a service left by an earlier run";
  CarpetaTemporal t;
  const fs::path base = t.fs() / L"Punto de Venta" / L"Sucursal Pe\u00F1\u00F3n";
  const fs::path otra = t.fs() / L"Otra copia";
  const fs::path datos = base / "datos";
  const std::wstring viejo = ancho(rutaWindows(INSTALADOR_VIEJO)), nuevo = ancho(rutaWindows(INSTALADOR_NUEVO));
  // The administrator's settings laid down beforehand: ports of the test's own.
  const int web = puertoLibreCualquiera(), puertoBase = puertoLibreCualquiera();
  fs::create_directories(datos);
  std::ofstream(datos / "servidor.json") << "{\"puerto_web\": " << web << ", \"puerto_base\": " << puertoBase << "}";
  struct AlFinal {
    fs::path base;
    ~AlFinal() {
      // A service left registered with automatic start would come back with the next wineserver.
      if (!lineaDelServicio().empty())
        correrLinea(L"\"" + (base / "programa" / "moskela.exe").wstring() + L"\" desinstalar", 120s);
    }
  } alFinal{base};

  // The first installation, silent, into the folder given.
  ASSERT_EQ(correrLinea(entreComillas(viejo) + L" /S /D=" + base.wstring()), 0) << leer(datos / "logs" / "instalador.log");
  const std::string bitacora = leer(datos / "logs" / "instalador.log");
  EXPECT_NE(bitacora.find("Creando la base de datos\xE2\x80\xA6"), std::string::npos) << bitacora;
  EXPECT_NE(bitacora.find("Listo: el punto de venta 9.1.0 qued\xC3\xB3 instalado en "), std::string::npos) << bitacora;
  EXPECT_EQ(versionDe(base / "programa" / "moskela.exe"), "9.1.0\n");
  EXPECT_NE(lineaDelServicio().find(L"--carpeta \"" + base.wstring() + L"\""), std::wstring::npos) << lineaDelServicio();
  ASSERT_TRUE(pronto([&] { return pedir(web, "/").first == 200; })) << leer(datos / "logs" / "servidor.log");
  EXPECT_EQ(pedir(web, "/api/x").second, "php-cgi sustituto: GET /api/x\n");
  EXPECT_TRUE(fs::exists(base / "programa" / "app" / "vendor" / "Illuminate" / "autoload.php")) << "the framework goes along";
  EXPECT_EQ(entradaDesinstalar(L"DisplayName"), L"Punto de venta");
  EXPECT_EQ(entradaDesinstalar(L"DisplayVersion"), L"9.1.0");
  EXPECT_EQ(entradaDesinstalar(L"InstallLocation"), base.wstring());
  EXPECT_EQ(entradaDesinstalar(L"QuietUninstallString"), L"\"" + (base / "Desinstalar.exe").wstring() + L"\" /S");
  // The uninstaller as written, for the signature's check beside this test.
  fs::copy_file(base / "Desinstalar.exe", fs::path(rutaWindows(DESINSTALADOR_COPIA)), fs::copy_options::overwrite_existing);

  std::ofstream(datos / "marca.txt") << "de la tienda";
  const std::string secretos = leer(datos / "secretos.json"), ajustes = leer(datos / "servidor.json");
  ASSERT_FALSE(secretos.empty());

  // An update whose files cannot be written (the new program's folder cannot be made) changes
  // nothing: the running version keeps running.
  std::ofstream(base / "programa.nuevo") << "un archivo donde iba una carpeta";
  EXPECT_EQ(correrLinea(entreComillas(nuevo) + L" /S"), 1);
  EXPECT_NE(leer(datos / "logs" / "instalador.log").find("Error: no se pudieron escribir los archivos del programa en "),
            std::string::npos)
      << leer(datos / "logs" / "instalador.log");
  EXPECT_EQ(versionDe(base / "programa" / "moskela.exe"), "9.1.0\n");
  EXPECT_EQ(pedir(web, "/").first, 200) << "never stopped";
  fs::remove(base / "programa.nuevo");

  // An update whose new version does not start (its `instalar` fails): the version before comes
  // back and runs again.
  SetEnvironmentVariableW(L"MOSKELA_SUSTITUTO_FALLA", L"artisan");
  EXPECT_EQ(correrLinea(entreComillas(nuevo) + L" /S"), 1);
  SetEnvironmentVariableW(L"MOSKELA_SUSTITUTO_FALLA", nullptr);
  EXPECT_NE(leer(datos / "logs" / "instalador.log").find("Error: la versi\xC3\xB3n 9.2.0 no arranc\xC3\xB3"), std::string::npos)
      << leer(datos / "logs" / "instalador.log");
  EXPECT_EQ(versionDe(base / "programa" / "moskela.exe"), "9.1.0\n");
  EXPECT_TRUE(pronto([&] { return pedir(web, "/").first == 200; })) << leer(datos / "logs" / "servidor.log");

  // The update, silent with no folder: it lands on the installation whose service runs.
  ASSERT_EQ(correrLinea(entreComillas(nuevo) + L" /S"), 0) << leer(datos / "logs" / "instalador.log");
  EXPECT_EQ(versionDe(base / "programa" / "moskela.exe"), "9.2.0\n");
  EXPECT_EQ(entradaDesinstalar(L"DisplayVersion"), L"9.2.0");
  EXPECT_NE(leer(datos / "logs" / "instalador.log").find("Actualizando el punto de venta de "), std::string::npos);
  EXPECT_TRUE(pronto([&] { return pedir(web, "/").first == 200; })) << leer(datos / "logs" / "servidor.log");
  EXPECT_EQ(leer(datos / "marca.txt"), "de la tienda");
  EXPECT_EQ(leer(datos / "secretos.json"), secretos);
  EXPECT_EQ(leer(datos / "servidor.json"), ajustes);
  for (const char* aparte : {"programa.nuevo", "programa.anterior", "programa.fallida"})
    EXPECT_FALSE(fs::exists(base / aparte)) << aparte;

  // A second installation elsewhere would take the one service: refused, nothing written there.
  EXPECT_EQ(correrLinea(entreComillas(nuevo) + L" /S /D=" + otra.wstring()), 2);
  EXPECT_FALSE(fs::exists(otra / "programa"));
  EXPECT_NE(lineaDelServicio().find(base.wstring()), std::wstring::npos);

  // The uninstaller of a copy in another folder keeps the service of the one in use.
  fs::create_directories(otra / "programa");
  fs::copy_file(base / "Desinstalar.exe", otra / "Desinstalar.exe");
  EXPECT_EQ(correrLinea(entreComillas(otra / "Desinstalar.exe") + L" /S _?=" + otra.wstring()), 0);
  EXPECT_FALSE(fs::exists(otra / "programa"));
  EXPECT_NE(lineaDelServicio().find(base.wstring()), std::wstring::npos);
  EXPECT_EQ(pedir(web, "/").first, 200);

  // The uninstaller of the installation, as "Programas y características" runs it (its quiet
  // string): it goes on from a copy of itself, so it ends at once; the service, the program and
  // the uninstaller go, the data stay.
  EXPECT_EQ(correrLinea(entradaDesinstalar(L"QuietUninstallString")), 0);
  EXPECT_TRUE(pronto(
      [&] {
        return !fs::exists(base / "Desinstalar.exe") && !fs::exists(base / "programa") &&
               leer(datos / "logs" / "instalador.log").find("Se quit\xC3\xB3 el programa.") != std::string::npos;
      },
      120s));
  EXPECT_EQ(lineaDelServicio(), L"");
  EXPECT_EQ(leer(datos / "marca.txt"), "de la tienda");
  EXPECT_EQ(leer(datos / "secretos.json"), secretos);
  EXPECT_EQ(entradaDesinstalar(L"InstallLocation"), L"");
  EXPECT_NE(leer(datos / "logs" / "instalador.log").find("Se quit\xC3\xB3 el programa. Los datos se quedaron en "),
            std::string::npos);
  EXPECT_TRUE(pronto([] { return apoyo::procesosLlamados({L"mariadbd.exe", L"php-cgi.exe"}) == 0; }, 30s));
}
