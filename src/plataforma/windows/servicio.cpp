// The service on Windows: the service control manager, the event log, netsh and icacls.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <cwctype>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "comun/duracion.hpp"
#include "comun/error.hpp"
#include "comun/escritor.hpp"
#include "comun/texto.hpp"
#include "plataforma/proceso.hpp"
#include "plataforma/administrador.hpp"
#include "plataforma/cortafuegos.hpp"
#include "plataforma/diario.hpp"
#include "plataforma/instalador.hpp"
#include "plataforma/programas.hpp"
#include "plataforma/proteccion.hpp"
#include "plataforma/rescate.hpp"
#include "plataforma/servicio.hpp"
#include "plataforma/windows/texto.hpp"

namespace plataforma {
namespace {

// Registration, control handler and event source share this name. The tail of kClaveFuente and the
// sc commands in argumentosRescate repeat it as plain text, so they all have to change together.
const wchar_t* const kNombre = L"PuntoDeVenta";
const char* const kSinPermiso = "hay que abrirlo como administrador (clic derecho → Ejecutar como administrador)";
// The rule names are also the keys by which rules are deleted. After a rename, the rules added
// under the old name would stay in the firewall.
const char* const kReglaWeb = "Punto de venta";
const char* const kReglaBusqueda = "Punto de venta (búsqueda de las cajas)";
constexpr int kPuertoBusqueda = 17778;
const wchar_t* const kClaveFuente = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\PuntoDeVenta";

comun::Error errorDeWindows(DWORD codigo) { return comun::Error(comun::textoDeSistema(win::codigoDe(codigo)), win::codigoDe(codigo)); }
// Reads the thread's last error, so it has to come right after the call that failed, before
// another API call replaces it.
comun::Error ultimo() { return errorDeWindows(GetLastError()); }

/// Closes a service manager handle when it goes out of scope.
struct Sc {
  // Left open to assignment because instalarServicio fills it with the created service when
  // opening finds none.
  SC_HANDLE h = nullptr;
  Sc() = default;
  explicit Sc(SC_HANDLE x) : h(x) {}
  // A copy would close the same handle twice.
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  ~Sc() {
    if (h) CloseServiceHandle(h);
  }
};

// The caller owns the handle and wraps it in Sc. Full access needs an elevated process, so a plain
// refusal is turned into the instruction to run as administrator.
comun::Resultado<SC_HANDLE> conectar() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (h) return h;
  DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED) return comun::falla(kSinPermiso);
  return comun::falla(errorDeWindows(e));
}

comun::Resultado<DWORD> consultar(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc, &st)) return comun::falla(ultimo());
  return st.dwCurrentState;
}

// Polls twice a second until the state is the wanted one. With a wait of 2 s it asks at about 0,
// 0.5, 1 and 1.5 s, then gives the timeout message. A wait of zero fails without asking at all.
comun::Resultado<void> esperar(SC_HANDLE svc, DWORD quiero, std::chrono::milliseconds espera) {
  const auto limite = std::chrono::steady_clock::now() + espera;
  while (std::chrono::steady_clock::now() < limite) {
    auto e = consultar(svc);
    if (!e) return comun::falla(e.error());
    if (*e == quiero) return {};
    // Started and stopped again: its start failed, and nothing more will change.
    if (quiero == SERVICE_RUNNING && *e == SERVICE_STOPPED) return comun::falla("el servicio se detuvo al arrancar");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return comun::falla(sinCambioDeEstado(espera));
}

comun::Resultado<void> detener(SC_HANDLE svc, std::chrono::milliseconds espera) {
  auto e = consultar(svc);
  if (!e) return comun::falla(e.error());
  // Asked first because the manager rejects a stop sent to a stopped service, and here that counts
  // as success.
  if (*e == SERVICE_STOPPED) return {};
  SERVICE_STATUS st{};
  if (!ControlService(svc, SERVICE_CONTROL_STOP, &st)) return comun::falla(ultimo());
  return esperar(svc, SERVICE_STOPPED, espera);
}

// netsh adds a second rule under the same name instead of replacing the first, so the old one is
// deleted beforehand. That result is ignored: on a first installation there is nothing to delete.
comun::Resultado<void> abrirPuerto(const std::string& nombre, const std::string& protocolo, int puerto) {
  (void)correrPrograma("netsh", argumentosQuitarRegla(nombre));
  auto s = correrPrograma("netsh", argumentosAgregarRegla(nombre, protocolo, puerto));
  if (s.bien) return {};
  return comun::falla(fmt::format("no se pudo abrir el puerto {} en el firewall: {} {}", puerto, s.error, s.texto));
}

// Gives the event viewer a message file for this source. EventCreate.exe holds messages that are
// just the inserted text, for ids that include the 1 used by avisar. Failure is tolerated, since
// it affects only how entries are displayed.
void registrarFuente() {
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClaveFuente, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return;
  const std::wstring archivo = L"%SystemRoot%\\System32\\EventCreate.exe";
  // REG_EXPAND_SZ leaves %SystemRoot% for the reader to expand. The size is in bytes and counts
  // the closing zero.
  RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(archivo.c_str()),
                 static_cast<DWORD>((archivo.size() + 1) * sizeof(wchar_t)));
  DWORD tipos = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&tipos), sizeof tipos);
  RegCloseKey(k);
}

// --- The service's side ---

// The dispatcher calls the service's entry without a context: the service's logic waits here.
const std::function<SalidaServicio(EnlaceServicio&)>* elServicio = nullptr;

// Joins the service's logic to the service manager: controls come in through poner, called by
// manejadorDeControles, and states go out through SetServiceStatus. The handle h must be set
// before the logic runs, which principalDelServicio sees to.
class EnlaceWindows final : public EnlaceServicio {
 public:
  SERVICE_STATUS_HANDLE h = nullptr;
  void reportar(std::uint32_t estado, std::uint32_t aceptados, std::uint32_t esperaMs) override {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = estado;
    st.dwControlsAccepted = aceptados;
    st.dwWaitHint = esperaMs;
    SetServiceStatus(h, &st);
  }
  // Reports the final state with its exit code. A code of the program's own travels in the second
  // field, with the first saying so: propio with codigo 3 gives 1066 and 3, while a Windows error
  // 5 gives 5 and 0. A non-zero first field counts as a failure for the restart actions set in
  // instalarServicio.
  void terminar(const SalidaServicio& s) {
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = SERVICE_STOPPED;
    st.dwWin32ExitCode = s.propio ? ERROR_SERVICE_SPECIFIC_ERROR : s.codigo;
    st.dwServiceSpecificExitCode = s.propio ? s.codigo : 0;
    SetServiceStatus(h, &st);
  }
};

// The context is the enlace that principalDelServicio passed when registering the handler.
DWORD WINAPI manejadorDeControles(DWORD control, DWORD, LPVOID, LPVOID contexto) {
  // Runs on the dispatcher's thread: it only queues the request for the service's logic.
  static_cast<EnlaceWindows*>(contexto)->poner(control);
  return NO_ERROR;
}

// Runs on a thread made by the dispatcher. The handler is registered first because its handle is
// needed to report any state. The stopped state goes last, once the logic has returned, since the
// manager then takes the service as finished.
void WINAPI principalDelServicio(DWORD, LPWSTR*) {
  EnlaceWindows enlace;
  enlace.h = RegisterServiceCtrlHandlerExW(kNombre, manejadorDeControles, &enlace);
  if (!enlace.h) return;
  SalidaServicio s = (*elServicio)(enlace);
  enlace.terminar(s);
}

// Finds the parent by pid and compares its file name without regard to case. A parent that has
// already ended is not in the list, which gives false.
bool esServices(DWORD pid, const PROCESSENTRY32W* lista, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (lista[i].th32ProcessID == pid) return _wcsicmp(lista[i].szExeFile, L"services.exe") == 0;
  return false;
}

}  // namespace

// Looks up this process and its parent in one snapshot, so both come from the same moment. If the
// snapshot fails, the answer is that it was not started as a service.
bool iniciadoComoServicio() {
  // The service manager (services.exe) starts a service's process itself.
  win::Manejador foto(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!foto) return false;
  std::vector<PROCESSENTRY32W> lista;
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the structure's size is filled in.
  e.dwSize = sizeof e;
  for (BOOL hay = Process32FirstW(foto.get(), &e); hay; hay = Process32NextW(foto.get(), &e)) lista.push_back(e);
  const DWORD yo = GetCurrentProcessId();
  for (const auto& p : lista)
    if (p.th32ProcessID == yo) return esServices(p.th32ParentProcessID, lista.data(), lista.size());
  return false;
}

// Blocks until the service has stopped. Only the address of ejecutar is kept, so it must stay
// alive for the whole call. Returns 1 when the dispatcher cannot connect to the manager, as when
// the program is run from a console.
int despacharServicio(const std::function<SalidaServicio(EnlaceServicio&)>& ejecutar) {
  elServicio = &ejecutar;
  // The table wants a writable string, hence a copy of the constant. The pair of nulls in the
  // table marks its end.
  std::wstring nombre = kNombre;
  SERVICE_TABLE_ENTRYW tabla[] = {{nombre.data(), principalDelServicio}, {nullptr, nullptr}};
  const int fin = StartServiceCtrlDispatcherW(tabla) ? 0 : 1;
  elServicio = nullptr;
  return fin;
}

comun::EscritorPtr diarioDelSistema() { return nullptr; }

// Writes one error entry to the application log, using the source that registrarFuente set up. If
// the source cannot be opened the message is dropped, as there is no way to report it from here.
void avisar(const std::string& mensaje) {
  HANDLE h = RegisterEventSourceW(nullptr, kNombre);
  if (!h) return;
  std::wstring texto = win::ancho("Punto de venta: " + mensaje);
  LPCWSTR textos[] = {texto.c_str()};
  ReportEventW(h, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, textos, nullptr);
  DeregisterEventSource(h);
}

bool hayAdministradorDeServicios() { return true; }

// Builds the command the manager runs at each start: program, correr, --carpeta and the base
// folder. Quoting each part keeps a path with blanks, such as C:\Punto de venta, as one argument.
std::string lineaDelServicio(const std::string& programa, const std::string& base) {
  std::wstring linea;
  for (const auto& parte : {programa, std::string("correr"), std::string("--carpeta"), base})
    win::agregarArgumento(linea, win::ancho(parte));
  return win::utf8(linea);
}

std::vector<std::string> argumentosQuitarRegla(const std::string& nombre) {
  return {"advfirewall", "firewall", "delete", "rule", "name=" + nombre};
}

std::vector<std::string> argumentosAgregarRegla(const std::string& nombre, const std::string& protocolo, int puerto) {
  return {"advfirewall", "firewall", "add",          "rule", "name=" + nombre, "dir=in", "action=allow",
          "protocol=" + protocolo, fmt::format("localport={}", puerto)};
}

// Two icacls runs whose order matters. The first cuts the folder's inheritance and grants full
// control to Administrators (S-1-5-32-544) and SYSTEM (S-1-5-18), inheritable by files and
// subfolders. The second resets everything beneath to inherited permissions, which must by then be
// the new ones. SIDs are used because the group names change with the language of Windows.
std::vector<std::vector<std::string>> argumentosProteger(const std::string& datos) {
  return {{datos, "/inheritance:r", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "*S-1-5-18:(OI)(CI)F", "/C", "/Q"},
          {datos + "\\*", "/reset", "/T", "/C", "/Q"}};
}

std::string sinCambioDeEstado(std::chrono::milliseconds espera) {
  return fmt::format("el servicio no cambió de estado en {}: revisa datos\\logs\\servidor.log", comun::textoDuracion(espera));
}

// After changing the permissions, opens each path in leer to prove that this account can still
// read it. A lockout then shows up here, by path, and not later as a failed start.
comun::Resultado<void> protegerDatos(const std::string& datos, const std::vector<std::string>& leer) {
  for (const auto& args : argumentosProteger(datos)) {
    auto s = correrPrograma("icacls", args);
    if (!s.bien) return comun::falla(fmt::format("no se pudieron proteger los datos: {} {}", s.error, s.texto));
  }
  for (const auto& ruta : leer) {
    // Sharing everything lets the test succeed while another process has the file open for
    // writing.
    win::Manejador h(CreateFileW(win::ancho(ruta).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h)
      return comun::falla(fmt::format("después de proteger los datos no se puede leer {}: {}", ruta,
                                      comun::errorDeSistema("abrir", ruta, win::ultimoError()).mensaje()));
  }
  return {};
}

// Registers the service, or updates it if present, then sets recovery, firewall and folder
// permissions, and starts it last so that it runs with all of that in place. A failure midway
// undoes nothing. Running it again finds the service, takes the update branch and repeats the
// remaining steps.
comun::Resultado<void> instalarServicio(const DefinicionServicio& d) {
  auto scm = conectar();
  if (!scm) return comun::falla(scm.error());
  Sc manager(*scm);
  const std::wstring linea = win::ancho(lineaDelServicio(d.programa, d.base));
  Sc svc(OpenServiceW(manager.h, kNombre, SERVICE_ALL_ACCESS));
  if (!svc.h) {
    // With no account given the service runs as LocalSystem, one of the two identities that
    // argumentosProteger lets in.
    svc.h = CreateServiceW(manager.h, kNombre, L"Punto de venta (servidor de la sucursal)", SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, linea.c_str(), nullptr,
                           nullptr, nullptr, nullptr, nullptr);
    if (!svc.h) return comun::falla("no se pudo registrar el servicio: " + ultimo().mensaje());
    std::wstring descripcion =
        win::ancho("Atiende a las cajas de la sucursal, guarda la base de datos y sincroniza con la nube.");
    SERVICE_DESCRIPTIONW desc{descripcion.data()};
    ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  } else {
    (void)detener(svc.h, d.espera);
    // Read the registration and write it back with the new command line and automatic start;
    // everything else stays as it was.
    DWORD falta = 0;
    // This call is meant to fail: it only tells how many bytes the configuration needs, strings
    // included.
    QueryServiceConfigW(svc.h, nullptr, 0, &falta);
    std::vector<unsigned char> buf(falta ? falta : sizeof(QUERY_SERVICE_CONFIGW));
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc.h, cfg, static_cast<DWORD>(buf.size()), &falta)) return comun::falla(ultimo());
    // The strings in cfg point into buf, which must live until this call ends. A null tag and a
    // null password mean no change.
    if (!ChangeServiceConfigW(svc.h, cfg->dwServiceType, SERVICE_AUTO_START, cfg->dwErrorControl, linea.c_str(),
                              cfg->lpLoadOrderGroup, nullptr, cfg->lpDependencies, cfg->lpServiceStartName, nullptr,
                              cfg->lpDisplayName))
      return comun::falla(ultimo());
  }
  // Restarts 5, 15 and 60 seconds after the first, second and third failure; later failures repeat
  // the last action. The count goes back to zero after 86400 seconds, one day, without a failure.
  SC_ACTION acciones[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 15000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW fallas{86400, nullptr, nullptr, 3, acciones};
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fallas);
  // Without this flag only a process that dies without reporting itself stopped counts as a
  // failure. With it, a stop with a non-zero exit code, as terminar can report, also triggers the
  // restarts.
  SERVICE_FAILURE_ACTIONS_FLAG bandera{TRUE};
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &bandera);
  // Up to 90 seconds to finish when Windows shuts down, for a service that accepts the preshutdown
  // control.
  SERVICE_PRESHUTDOWN_INFO apagado{90000};
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_PRESHUTDOWN_INFO, &apagado);
  registrarFuente();
  if (auto ok = abrirPuerto(kReglaWeb, "TCP", d.puertoWeb); !ok) return ok;
  if (auto ok = abrirPuerto(kReglaBusqueda, "UDP", kPuertoBusqueda); !ok) return ok;
  if (auto ok = protegerDatos(d.datos, d.leer); !ok) return ok;
  if (!StartServiceW(svc.h, 0, nullptr)) return comun::falla("el servicio no arrancó: " + ultimo().mensaje());
  return esperar(svc.h, SERVICE_RUNNING, d.espera);
}

// Needs the service installed beforehand. If it is already running, the manager's refusal is
// returned as an error.
comun::Resultado<void> iniciarServicio(std::chrono::milliseconds espera) {
  auto scm = conectar();
  if (!scm) return comun::falla(scm.error());
  Sc manager(*scm);
  Sc svc(OpenServiceW(manager.h, kNombre, SERVICE_ALL_ACCESS));
  if (!svc.h) return comun::falla("el servicio no está instalado");
  if (!StartServiceW(svc.h, 0, nullptr)) return comun::falla(ultimo());
  return esperar(svc.h, SERVICE_RUNNING, espera);
}

comun::Resultado<void> detenerServicio(std::chrono::milliseconds espera) {
  auto scm = conectar();
  if (!scm) return comun::falla(scm.error());
  Sc manager(*scm);
  Sc svc(OpenServiceW(manager.h, kNombre, SERVICE_ALL_ACCESS));
  // With no service there is nothing to stop, which is success here, while iniciarServicio reports
  // it as an error.
  if (!svc.h) return {};
  return detener(svc.h, espera);
}

comun::Resultado<void> desinstalarServicio() {
  auto scm = conectar();
  if (!scm) return comun::falla(scm.error());
  Sc manager(*scm);
  {
    // The inner block closes the service handle early: the manager removes a deleted service only
    // once it has stopped and its last handle is closed.
    Sc svc(OpenServiceW(manager.h, kNombre, SERVICE_ALL_ACCESS));
    if (svc.h) {
      (void)detener(svc.h, std::chrono::seconds(120));
      if (!DeleteService(svc.h)) return comun::falla(ultimo());
    }
  }
  (void)correrPrograma("netsh", argumentosQuitarRegla(kReglaWeb));
  (void)correrPrograma("netsh", argumentosQuitarRegla(kReglaBusqueda));
  // Takes away the event source that registrarFuente created. Its result is ignored, as with the
  // firewall rules, so a second uninstall also succeeds.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kClaveFuente);
  return {};
}

// Asks for the least access that can answer, unlike conectar, so that reading the state does not
// need full rights over the manager.
std::string estadoServicio() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return "no se pudo consultar (¿como administrador?)";
  SC_HANDLE svc = OpenServiceW(scm, kNombre, SERVICE_QUERY_STATUS);
  if (!svc) {
    CloseServiceHandle(scm);
    return "no instalado";
  }
  SERVICE_STATUS st{};
  std::string texto;
  if (!QueryServiceStatus(svc, &st)) {
    // The error is read before the handles are closed, since closing them could replace it.
    texto = comun::textoDeSistema(win::ultimoError());
  } else {
    switch (st.dwCurrentState) {
      case SERVICE_STOPPED: texto = "detenido"; break;
      case SERVICE_START_PENDING: texto = "arrancando"; break;
      case SERVICE_STOP_PENDING: texto = "deteniéndose"; break;
      case SERVICE_RUNNING: texto = "funcionando"; break;
      // Other states appear as their number: a paused service gives 7.
      default: texto = std::to_string(st.dwCurrentState);
    }
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return texto;
}


// Returns whole commands, program first, to be run in order. Removal queries the task before
// deleting it. Setting it registers a task that puts the service back on automatic start and
// starts it, which brings the service back even if nobody else does.
std::vector<std::vector<std::string>> argumentosRescate(bool poner, int minutos) {
  if (!poner) {
    return {{"schtasks", "/Query", "/TN", kRescate}, {"schtasks", "/Delete", "/TN", kRescate, "/F"}};
  }
  // Zero or a negative number becomes 20: the first run comes 20 minutes from now and repeats
  // every 20 minutes for 12 hours.
  if (minutos < 1) minutos = 20;
  // The number fills both places marked {0}, the first delay and the interval. -Force replaces a
  // task of the same name, so setting it again restarts the countdown. The single & runs sc start
  // even if sc config fails, and sc requires the blank after start=.
  const std::string guion = fmt::format(
      "$accion = New-ScheduledTaskAction -Execute 'cmd.exe' -Argument '/c sc config PuntoDeVenta start= auto & sc start "
      "PuntoDeVenta'\n"
      "$cuando = New-ScheduledTaskTrigger -Once -At (Get-Date).AddMinutes({0}) -RepetitionInterval (New-TimeSpan -Minutes "
      "{0}) -RepetitionDuration (New-TimeSpan -Hours 12)\n"
      "Register-ScheduledTask -TaskName '{1}' -Action $accion -Trigger $cuando -User 'SYSTEM' -RunLevel Highest -Force | "
      "Out-Null",
      minutos, kRescate);
  return {{"powershell", "-NoProfile", "-NonInteractive", "-Command", guion}};
}

Comando comandoDelSistema(const std::string& nombre, const std::vector<std::string>& args) {
  return Comando{nombre, args, {}, {}, 0};
}

namespace {

// When a process began (its creation time, in 100 ns since 1601), and whether it still runs;
// nothing when it cannot be opened (it is gone, or it is not ours to ask).
std::optional<std::pair<std::uint64_t, bool>> inicioDeProceso(DWORD pid) {
  // The limited right is enough for both the times and the exit code, and is granted for more
  // processes than full query access.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  FILETIME creado{}, fin{}, nucleo{}, usuario{};
  DWORD codigo = 0;
  const bool bien = GetProcessTimes(h, &creado, &fin, &nucleo, &usuario) && GetExitCodeProcess(h, &codigo);
  CloseHandle(h);
  if (!bien) return std::nullopt;
  // Windows gives the time as two 32-bit halves: high 1 and low 5 join into 4294967301.
  return std::make_pair((static_cast<std::uint64_t>(creado.dwHighDateTime) << 32) | creado.dwLowDateTime,
                        codigo == STILL_ACTIVE);
}

}  // namespace

// Starts the installer detached and returns its identity, the pid and creation time separated by a
// blank, for instalacionEnCurso to check later. If the time cannot be read the text is empty,
// which that function takes as no installation running.
comun::Resultado<std::string> correrInstalador(const std::string& ruta, const std::string&) {
  // Leaving the job matters when the job ends its processes on closing: the installer has to
  // outlive the program that launched it.
  Comando c{ruta, {"/S"}, {}, {}, banderas::breakaway | banderas::nuevoGrupo | banderas::detached};
  auto h = Hijo::arrancar(c, nullptr);
  if (!h) {
    // A job that does not allow leaving it: the installer starts inside it.
    c.banderas = banderas::nuevoGrupo | banderas::detached;
    h = Hijo::arrancar(c, nullptr);
  }
  if (!h) return comun::falla(h.error());
  const auto pid = static_cast<DWORD>((*h)->pid());
  // Read while the child's handle is still held, because Windows does not reuse a pid until then.
  // After soltar the number could already belong to another process.
  auto inicio = inicioDeProceso(pid);
  (*h)->soltar();  // the handle is released here; the installer goes on alone
  return inicio ? fmt::format("{} {}", pid, inicio->first) : std::string();
}

// A pid alone is not enough, as Windows reuses them. For "4120 1335" the process 4120 must exist,
// have the creation time 1335 and still be running; a newer process with that pid has another time
// and gives false. Text without two numbers, the empty one included, also gives false.
bool instalacionEnCurso(const std::string& identidad) {
  unsigned long pid = 0;
  unsigned long long inicio = 0;
  if (std::sscanf(identidad.c_str(), "%lu %llu", &pid, &inicio) != 2 || pid == 0) return false;
  auto ahora = inicioDeProceso(static_cast<DWORD>(pid));
  return ahora && ahora->first == inicio && ahora->second;
}

}  // namespace plataforma
