#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comun/error.hpp"
#include "comun/escritor.hpp"

namespace plataforma {

/// The service's name with the system's service manager.
inline constexpr const char* kServicio = "PuntoDeVenta";

/// Service states, numbered as Windows numbers them (systemd's are mapped onto them).
enum EstadoServicio : std::uint32_t { kDetenido = 1, kArrancando = 2, kDeteniendose = 3, kFuncionando = 4 };

/// Controls from the manager, numbered as Windows numbers them. `kFinDeLaCorrida` is our own:
/// the service's run ended by itself.
inline constexpr std::uint32_t kFinDeLaCorrida = 0, kControlDetener = 1, kControlInterrogar = 4, kControlApagado = 5,
                               kControlParametros = 6, kControlPreapagado = 15;
/// Our own too: the run is ready (its web port takes connections). Outside Windows' numbers.
inline constexpr std::uint32_t kListo = 0x10000;
/// What a running service accepts: stop, shutdown, pre-shutdown, and a change of its parameters
/// (Windows' "reload": systemd's reload and SIGHUP arrive as it).
inline constexpr std::uint32_t kAceptaDetener = 0x10D;

/// How the service ended: an ordinary code, or a code of the service's own (1, 2, 3).
struct SalidaServicio {
  bool propio = false;
  std::uint32_t codigo = 0;
};

/// The service's side of the manager: status reports out, control requests in. `reportar` is
/// called only by the thread that runs the service's logic; `poner` from any thread.
class EnlaceServicio {
 public:
  virtual ~EnlaceServicio() = default;
  /// Windows: SetServiceStatus. systemd: READY=1 for running, STOPPING=1 for stop pending.
  virtual void reportar(std::uint32_t estado, std::uint32_t aceptados, std::uint32_t esperaMs) = 0;
  /// Whether the service says "running" only once the run is ready (systemd: READY=1 then);
  /// otherwise it does at once (Windows, whose manager's start must not wait on the database).
  virtual bool avisaAlEstarListo() const { return false; }

  void poner(std::uint32_t control) {
    {
      std::lock_guard l(m_);
      cola_.push_back(control);
    }
    cv_.notify_one();
  }
  /// The next control; waits until one comes (the run's end always puts one).
  std::uint32_t siguiente() {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !cola_.empty(); });
    auto c = cola_.front();
    cola_.pop_front();
    return c;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::uint32_t> cola_;
};

/// Was this process started by the service manager? Windows: the service platform's answer.
/// POSIX: started by systemd (NOTIFY_SOCKET and INVOCATION_ID set).
bool iniciadoComoServicio();

/// Hands the process to the service manager, which runs `ejecutar` as "PuntoDeVenta", and returns
/// the process's exit code: Windows 0, or 1 when the dispatcher failed; POSIX the service's own
/// code (SIGTERM and SIGINT become the stop control).
int despacharServicio(const std::function<SalidaServicio(EnlaceServicio&)>& ejecutar);

/// Where the running service's log lines are mirrored for the system's log, with their
/// priorities: systemd's journal when the service's standard error is its stream
/// (JOURNAL_STREAM names it); nothing otherwise (Windows: the event log takes only `avisar`).
comun::EscritorPtr diarioDelSistema();

/// Writes "Punto de venta: <mensaje>" as an error to the system's log (Windows' event log under
/// the source "PuntoDeVenta"; syslog with the ident "PuntoDeVenta"). Reports nothing.
void avisar(const std::string& mensaje);

/// Is there a service manager to register with? Windows: always; POSIX: systemd runs as init.
bool hayAdministradorDeServicios();

/// What registering the service needs from the installation.
struct DefinicionServicio {
  std::string programa;              ///< the running program's full path
  std::string base;                  ///< the base folder, the service's --carpeta
  std::string datos;                 ///< the data folder, restricted to administrators
  std::vector<std::string> leer;     ///< files that must stay readable after the restriction
  int puertoWeb = 0;                 ///< opened in the firewall (TCP), with 17778 (UDP)
  std::chrono::milliseconds espera = std::chrono::seconds(120);  ///< for a state change
};

/// Registers the service or refreshes the registration, sets what happens when it fails,
/// opens the firewall, restricts the data folder, starts it and waits until it runs.
comun::Resultado<void> instalarServicio(const DefinicionServicio& d);
/// Starts the registered service and waits until it runs.
comun::Resultado<void> iniciarServicio(std::chrono::milliseconds espera = std::chrono::seconds(120));
/// Stops it and waits; success when it is not registered.
comun::Resultado<void> detenerServicio(std::chrono::milliseconds espera = std::chrono::seconds(120));
/// Stops and removes it and its firewall rules; the data stays.
comun::Resultado<void> desinstalarServicio();
/// Restricts the data folder to administrators, then checks that `leer` can still be read.
comun::Resultado<void> protegerDatos(const std::string& datos, const std::vector<std::string>& leer);

/// The state of the service as `estado` shows it: "funcionando", "detenido", "arrancando",
/// "deteniéndose", another state's number, "no instalado", or the reason it could not be asked.
/// Never fails.
std::string estadoServicio();

/// The message of a wait that ran out: "el servicio no cambió de estado en 2m0s: revisa …".
std::string sinCambioDeEstado(std::chrono::milliseconds espera);

/// The service's command line as the manager stores it (program, "correr", "--carpeta", base),
/// each part quoted by the system's convention so that it splits back into the same four parts.
std::string lineaDelServicio(const std::string& programa, const std::string& base);

/// The firewall program's argument lists for one rule (Windows: netsh; POSIX: ufw, used only
/// when it is active). Removing: Windows deletes by name; POSIX lists the rules numbered, and
/// ours are deleted by number, whatever their port.
std::vector<std::string> argumentosQuitarRegla(const std::string& nombre);
std::vector<std::string> argumentosAgregarRegla(const std::string& nombre, const std::string& protocolo, int puerto);

/// The runs that restrict the data folder (Windows: the two icacls runs; POSIX: none, it is
/// done in the process).
std::vector<std::vector<std::string>> argumentosProteger(const std::string& datos);

/// The scheduled rescue that brings the service back when an update leaves it stopped.
inline constexpr const char* kRescate = "PuntoDeVenta-rescate";

/// The runs, program first, that make the rescue (`poner`) or remove it. Windows: powershell
/// registering a task that sets the service to start automatically and starts it, every
/// `minutos` for twelve hours from `minutos` after now; then schtasks asking for the task and
/// deleting it. systemd: a transient timer of the same name whose service enables and starts the
/// unit, with one firing every `minutos` for twelve hours; then systemctl asking whether the timer
/// runs and stopping it (a stopped transient timer is gone).
std::vector<std::vector<std::string>> argumentosRescate(bool poner, int minutos = 20);

/// Makes the rescue, replacing one of the same name, or removes it (success when there is
/// none). A failed run: its error and what it wrote.
comun::Resultado<void> tareaDeRescate(bool poner, int minutos = 20);

/// Starts a downloaded installer and lets it go on by itself, never waiting for it. Windows: the
/// program with "/S", outside the program's job, in a process group of its own, without console
/// (without leaving the job when the job does not allow it). Linux: `dpkg -i` on the package in a
/// transient unit of systemd, outside the service's control group, so that restarting the service
/// does not end it; without systemd, in a session of its own. Its output is appended to
/// `bitacora` (Linux). The answer tells the running installation to `instalacionEnCurso`: its
/// process and when that process began (empty under systemd, where the unit's name tells it).
comun::Resultado<std::string> correrInstalador(const std::string& ruta, const std::string& bitacora);

/// Whether the installation that `correrInstalador` told by `identidad` still runs. systemd: its
/// unit is active; otherwise that process runs and began when it did (a number reused by another
/// process is not it). Never fails: what cannot be told is not running.
bool instalacionEnCurso(const std::string& identidad);

}  // namespace plataforma
