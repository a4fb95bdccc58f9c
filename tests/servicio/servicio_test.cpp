// The service's logic, and on Windows the service manager itself (Wine's): registration read
// back, start, interrogate, stop, exit codes, removal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "plataforma/administrador.hpp"
#include "plataforma/cortafuegos.hpp"
#include "plataforma/diario.hpp"
#include "plataforma/instalador.hpp"
#include "plataforma/proteccion.hpp"
#include "plataforma/rescate.hpp"
#include "plataforma/servicio.hpp"
#include "servicio/servicio.hpp"
#include "apoyo/temporal.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include "plataforma/windows/texto.hpp"
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Servicio, CarpetaDeLaLinea) {
  struct Caso {
    std::vector<std::string> args;
    std::string carpeta;
  };
  const std::vector<Caso> casos = {
      {{"correr", "--carpeta", "C:\\Punto de Venta"}, "C:\\Punto de Venta"},
      {{"correr", "--carpeta", "a", "--carpeta", "b"}, "b"},
      {{"correr", "--carpeta=C:\\X"}, ""},
      {{"correr", "-carpeta", "C:\\X"}, ""},
      {{"correr", "--carpeta"}, ""},
      {{"--carpeta", "-raro"}, "-raro"},
  };
  for (const auto& c : casos) EXPECT_EQ(servicio::carpetaDeLaLinea(c.args), c.carpeta) << c.args.back();
}

#ifndef _WIN32
// systemd's timer: one firing every `minutos` for twelve hours, its service enabling and
// starting the unit; removed by stopping the timer. (Its behaviour is proved under systemd by
// the update's end-to-end test; what can only be read here is the twelve hours.)
TEST(Servicio, TemporizadorDeRescate) {
  auto poner = plataforma::argumentosRescate(true);
  ASSERT_EQ(poner.size(), 1u);
  const auto& a = poner[0];
  std::vector<std::string> disparos;
  for (const auto& x : a)
    if (x.rfind("--on-active=", 0) == 0) disparos.push_back(x.substr(12));
  ASSERT_EQ(disparos.size(), 36u);
  EXPECT_EQ(disparos.front(), "20min");
  EXPECT_EQ(disparos.back(), "720min");
  EXPECT_EQ(a[0], "systemd-run");
  EXPECT_EQ(a[1], "--unit=PuntoDeVenta-rescate");
  EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()), (std::vector<std::string>{"enable", "--now", "PuntoDeVenta.service"}));
  EXPECT_EQ(plataforma::argumentosRescate(true, 1)[0].size(), a.size() - 36 + 720);
  EXPECT_EQ(plataforma::argumentosRescate(false),
            (std::vector<std::vector<std::string>>{{"systemctl", "is-active", "--quiet", "PuntoDeVenta-rescate.timer"},
                                                   {"systemctl", "stop", "PuntoDeVenta-rescate.timer"}}));
}

// Without systemd the package is installed by dpkg in a session of its own, its output in the
// log; the call does not wait for it. A file that is no package: dpkg refuses it, changing nothing.
TEST(Servicio, InstaladorSinSystemdEnSuPropiaSesion) {
  if (plataforma::hayAdministradorDeServicios()) GTEST_SKIP() << "this computer runs systemd";
  if (::geteuid() != 0) GTEST_SKIP() << "dpkg -i needs root";
  CarpetaTemporal t;
  const std::string deb = t / "InstalarPuntoDeVenta-1.0.deb", log = t / "instalacion.log";
  std::ofstream(deb) << "no es un paquete";
  ASSERT_TRUE(plataforma::correrInstalador(deb, log));
  std::string texto;
  for (int i = 0; i < 200 && texto.find("Errors were encountered") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(log);
    texto.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(texto.find("dpkg: error processing archive " + deb), std::string::npos) << texto;
}
#endif

TEST(Servicio, EsperaQueSeAcaba) {
  EXPECT_EQ(plataforma::sinCambioDeEstado(120s).rfind("el servicio no cambió de estado en 2m0s: revisa datos", 0), 0u);
}

#ifdef _WIN32

namespace {

std::vector<std::string> partir(const std::string& linea) {
  int n = 0;
  LPWSTR* v = CommandLineToArgvW(plataforma::win::ancho(linea).c_str(), &n);
  std::vector<std::string> partes;
  for (int i = 0; i < n; ++i) partes.push_back(plataforma::win::utf8(v[i]));
  LocalFree(v);
  return partes;
}

std::string rutaWindows(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (auto& ch : p)
    if (ch == '/') ch = '\\';
  return p;
}

struct Estado {
  DWORD estado = 0, win32 = 0, propio = 0;
};

Estado estadoDe(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  QueryServiceStatus(svc, &st);
  return {st.dwCurrentState, st.dwWin32ExitCode, st.dwServiceSpecificExitCode};
}

/// The registration as the manager keeps it.
struct Registro {
  std::vector<std::string> linea;  // the command line, split back
  DWORD tipo = 0, inicio = 0, errores = 0;
  std::string nombre;
};

Registro registroDe(SC_HANDLE svc) {
  DWORD falta = 0;
  QueryServiceConfigW(svc, nullptr, 0, &falta);
  std::vector<unsigned char> buf(falta);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (buf.empty() || !QueryServiceConfigW(svc, cfg, falta, &falta)) return {};
  return {partir(plataforma::win::utf8(cfg->lpBinaryPathName)), cfg->dwServiceType, cfg->dwStartType,
          cfg->dwErrorControl, plataforma::win::utf8(cfg->lpDisplayName)};
}

bool dentroDe(std::chrono::seconds limite, const std::function<bool()>& f) {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

std::string ultimaLinea(const fs::path& p) {
  std::ifstream in(p);
  std::string linea, ultima;
  while (std::getline(in, linea))
    if (!linea.empty()) ultima = linea;
  if (!ultima.empty() && ultima.back() == '\r') ultima.pop_back();
  return ultima;
}

}  // namespace

TEST(Servicio, LineaDelServicioSeParteEnLasMismasCuatro) {
  for (std::string base : {"C:\\PuntoDeVenta", "C:\\Program Files\\Punto de Venta", "C:\\con \"comillas\"\\x",
                           "C:\\termina en barra\\", "C:\\tab\there"}) {
    std::string programa = "C:\\Program Files\\Punto de Venta\\programa\\moskela.exe";
    EXPECT_EQ(partir(plataforma::lineaDelServicio(programa, base)),
              (std::vector<std::string>{programa, "correr", "--carpeta", base}))
        << plataforma::lineaDelServicio(programa, base);
  }
  EXPECT_EQ(plataforma::lineaDelServicio("C:\\P\\moskela.exe", "C:\\B"), "C:\\P\\moskela.exe correr --carpeta C:\\B");
}

// netsh and icacls are stubs under Wine: the argument lists are what can be checked.
TEST(Servicio, ArgumentosDeLaTareaDeRescate) {
  EXPECT_EQ(plataforma::argumentosRescate(true),
            (std::vector<std::vector<std::string>>{
                {"powershell", "-NoProfile", "-NonInteractive", "-Command",
                 "$accion = New-ScheduledTaskAction -Execute 'cmd.exe' -Argument '/c sc config PuntoDeVenta start= auto & sc start "
                 "PuntoDeVenta'\n"
                 "$cuando = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes(20) -RepetitionInterval (New-TimeSpan "
                 "-Minutes 20) -RepetitionDuration (New-TimeSpan -Hours 12)\n"
                 "Register-ScheduledTask -TaskName 'PuntoDeVenta-rescate' -Action $accion -Trigger $cuando -User 'SYSTEM' "
                 "-RunLevel Highest -Force | Out-Null"}}));
  EXPECT_EQ(plataforma::argumentosRescate(false),
            (std::vector<std::vector<std::string>>{{"schtasks", "/Query", "/TN", "PuntoDeVenta-rescate"},
                                                   {"schtasks", "/Delete", "/TN", "PuntoDeVenta-rescate", "/F"}}));
}

TEST(Servicio, ArgumentosDeNetshEIcacls) {
  EXPECT_EQ(plataforma::argumentosQuitarRegla("Punto de venta"),
            (std::vector<std::string>{"advfirewall", "firewall", "delete", "rule", "name=Punto de venta"}));
  EXPECT_EQ(plataforma::argumentosAgregarRegla("Punto de venta (búsqueda de las cajas)", "UDP", 17778),
            (std::vector<std::string>{"advfirewall", "firewall", "add", "rule", "name=Punto de venta (búsqueda de las cajas)",
                                      "dir=in", "action=allow", "protocol=UDP", "localport=17778"}));
  EXPECT_EQ(plataforma::argumentosProteger("C:\\PV\\datos"),
            (std::vector<std::vector<std::string>>{
                {"C:\\PV\\datos", "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-18:(OI)(CI)F", "/C", "/Q"},
                {"C:\\PV\\datos\\*", "/reset", "/T", "/C", "/Q"}}));
  EXPECT_EQ(plataforma::sinCambioDeEstado(120s), "el servicio no cambió de estado en 2m0s: revisa datos\\logs\\servidor.log");
}

TEST(ServicioWine, RegistroEstadosYCodigos) {
  ASSERT_TRUE(plataforma::desinstalarServicio());
  EXPECT_EQ(plataforma::estadoServicio(), "no instalado");
  EXPECT_TRUE(plataforma::detenerServicio()) << "nothing to stop is no error";
  auto sin = plataforma::iniciarServicio();
  ASSERT_FALSE(sin);
  EXPECT_EQ(sin.error().mensaje(), "el servicio no está instalado");

  CarpetaTemporal t;
  const fs::path base = t.fs() / "Punto de Venta";
  const fs::path datos = base / "datos";
  fs::create_directories(datos / "logs");
  const fs::path config = datos / "servidor.json", secretos = datos / "secretos.json", avisos = t.fs() / "avisos.txt";
  std::ofstream(config) << "{no es json";
  std::ofstream(secretos) << R"({"root_base": "r00t", "clave_base": "cl4ve"})";
  std::ofstream(datos / ".env") << "APP_ENV=production\n";
  // A database that reads as made (MariaDB for Windows is not here: its start fails, and the
  // server goes on trying, as it does while a database starts).
  fs::create_directories(datos / "base" / "datos" / "mysql");

  plataforma::DefinicionServicio d;
  d.programa = rutaWindows(AYUDANTE_RUTA);
  d.base = base.string();
  d.datos = datos.string();
  d.leer = {config.string(), secretos.string(), (datos / ".env").string()};
  d.puertoWeb = 18080;
  d.espera = 5s;

  // Loading fails: code 1 of its own, the event only (no log is known yet). The start never
  // reports running and the service stops: the wait ends there, before its limit.
  auto hecho = plataforma::instalarServicio(d);
  ASSERT_FALSE(hecho);
  EXPECT_EQ(hecho.error().mensaje(), "el servicio se detuvo al arrancar");
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  SC_HANDLE svc = OpenServiceW(scm, L"PuntoDeVenta", SERVICE_ALL_ACCESS);
  ASSERT_TRUE(svc);
  auto e = estadoDe(svc);
  EXPECT_EQ(e.estado, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(e.win32, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(e.propio, 1u);
  EXPECT_EQ(ultimaLinea(avisos).rfind("Punto de venta: " + config.string() + " no es un JSON válido: ", 0), 0u)
      << ultimaLinea(avisos);
  EXPECT_FALSE(fs::exists(datos / "logs" / "servidor.log"));

  // The registration as the manager keeps it.
  auto reg = registroDe(svc);
  EXPECT_EQ(reg.linea, (std::vector<std::string>{d.programa, "correr", "--carpeta", d.base}));
  EXPECT_EQ(reg.inicio, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(reg.errores, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
  EXPECT_EQ(reg.tipo & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(reg.nombre, "Punto de venta (servidor de la sucursal)");

  // Making the server fails: code 2, the "Error:" line in the log and the event.
  std::ofstream(config) << R"({"puerto_web": 18080})";
  fs::rename(secretos, datos / "secretos.aparte");
  ASSERT_FALSE(plataforma::iniciarServicio(5s));
  e = estadoDe(svc);
  EXPECT_EQ(e.propio, 2u);
  const std::string falta = "falta " + secretos.string() + ": corre primero la instalación (moskela instalar)";
  EXPECT_EQ(ultimaLinea(datos / "logs" / "servidor.log"), "Error: " + falta);
  EXPECT_EQ(ultimaLinea(avisos), "Punto de venta: " + falta);
  fs::rename(datos / "secretos.aparte", secretos);

  // The run fails (its web port is taken): code 3.
  {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18080);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    (void)plataforma::iniciarServicio(5s);
    EXPECT_TRUE(dentroDe(30s, [&] { return estadoDe(svc).estado == SERVICE_STOPPED; }));
    EXPECT_EQ(estadoDe(svc).propio, 3u);
    EXPECT_EQ(ultimaLinea(datos / "logs" / "servidor.log").rfind("Error: el puerto 18080 ya lo usa otro programa", 0), 0u)
        << ultimaLinea(datos / "logs" / "servidor.log");
    closesocket(s);
  }

  // Running (no database program here: it is still starting), interrogated, then stopped while
  // the database starts: 0.
  ASSERT_TRUE(plataforma::iniciarServicio(30s));
  EXPECT_EQ(plataforma::estadoServicio(), "funcionando");
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(st.dwControlsAccepted & (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN),
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(estadoDe(svc).estado, static_cast<DWORD>(SERVICE_RUNNING)) << "interrogate leaves the run alone";
  ASSERT_TRUE(plataforma::detenerServicio(60s));
  e = estadoDe(svc);
  EXPECT_EQ(e.estado, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(e.win32, 0u);
  {
    std::ifstream in(datos / "logs" / "servidor.log");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    // A stop while the database starts is no failure: no "Error:" line beyond the two above.
    std::size_t errores = 0;
    for (std::size_t i = log.find("Error: "); i != std::string::npos; i = log.find("Error: ", i + 1)) ++errores;
    EXPECT_EQ(errores, 2u) << log;
  }
  EXPECT_EQ(plataforma::estadoServicio(), "detenido");

  // Refreshing keeps what the administrator changed, and takes the new command line.
  ASSERT_TRUE(ChangeServiceConfigW(svc, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, L"Otro nombre"));
  const fs::path otra = t.fs() / "Otra Base";
  fs::copy(base, otra, fs::copy_options::recursive);
  d.base = otra.string();
  d.datos = (otra / "datos").string();
  d.leer = {(otra / "datos" / "servidor.json").string()};
  hecho = plataforma::instalarServicio(d);
  EXPECT_TRUE(hecho) << hecho.error().mensaje();
  reg = registroDe(svc);
  EXPECT_EQ(reg.linea, (std::vector<std::string>{d.programa, "correr", "--carpeta", d.base}));
  EXPECT_EQ(reg.inicio, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(reg.nombre, "Otro nombre");
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);

  // desinstalar: stopped and gone; the data stays.
  ASSERT_TRUE(plataforma::desinstalarServicio());
  EXPECT_EQ(plataforma::estadoServicio(), "no instalado");
  EXPECT_TRUE(fs::exists(otra / "datos" / "servidor.json"));
}

#endif
