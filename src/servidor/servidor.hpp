#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/base.hpp"
#include "comun/bitacora.hpp"
#include "comun/cancelacion.hpp"
#include "comun/reloj.hpp"
#include "servicio/servicio.hpp"
#include "comun/error.hpp"
#include "comun/escritor.hpp"
#include "comun/grupo.hpp"
#include "plataforma/proceso.hpp"
#include "procesos/proceso.hpp"
#include "rutas/configuracion.hpp"
#include "rutas/rutas.hpp"

namespace servidor {

using namespace std::chrono_literals;

/// The fixed values of a run. The defaults are the real ones; tests shorten the clocks.
struct Fijos {
  std::chrono::steady_clock::duration esperaBase = 90s;  ///< how long the database may take to answer
  std::chrono::steady_clock::duration cierreWeb = 10s;   ///< requests in progress at a stop
  std::chrono::steady_clock::duration detener = 60s;     ///< a supervised program's orderly stop
  int primerTrabajador = 9101;                           ///< worker i listens on this + i
  std::string busquedas = ":17778";                      ///< the registers' discovery address
  std::chrono::system_clock::duration periodoTareas = 1min;  ///< the scheduler's period, aligned to the clock
  std::chrono::steady_clock::duration limiteTareas = 3min;   ///< a scheduler run is cut after this
  int respaldosGuardados = 14;
  int horaRespaldo = 2, minutoRespaldo = 30;  ///< local time of the daily backup
  /// When the next daily backup is due after a moment; empty: at horaRespaldo:minutoRespaldo.
  std::function<std::chrono::system_clock::time_point(std::chrono::system_clock::time_point)> relojRespaldo;
  /// The application's scheduler command; empty: "schedule:run --no-interaction".
  std::function<plataforma::Comando()> comandoTareas;
  /// Told of each step of a run as it is reached ("revisado", "base lista", "migrado", "listo",
  /// "web cerrada", "tareas terminadas", "procesos detenidos", "detenido"), for measuring and
  /// tests; usually empty.
  std::function<void(const char*)> marca;
};

/// A request to open the logs again, kept until the log keeper takes it.
struct PedidoDeReapertura {
  std::mutex mu;
  bool pedida = false;
  comun::Cancelacion aviso;  ///< wakes the keeper; replaced by it after each wake
};

/// The build version that marks a development build: such a server never updates itself.
inline constexpr const char* kVersionDesarrollo = "desarrollo";

/// The running branch server. The same run serves the console and the service; the server log
/// is the one log every part of it writes to.
struct Servidor {
  rutas::Rutas r;
  rutas::Configuracion c;
  rutas::Secretos s;
  std::shared_ptr<comun::Bitacora> bitacora;
  /// Run after every start of a supervised child (children die with the program); may be empty.
  plataforma::AlArrancar alArrancar;
  /// The running program's build version; the updater runs unless it is kVersionDesarrollo.
  std::string version = kVersionDesarrollo;
  Fijos fijos;
  /// Called once the web port accepts connections, when the run logs "Listo"; may be empty.
  std::function<void()> alEstarListo;
  std::shared_ptr<PedidoDeReapertura> reapertura = std::make_shared<PedidoDeReapertura>();

  base::Base base() const { return base::Base{r, c, s}; }
  void marcar(const char* paso) const {
    if (fijos.marca) fijos.marca(paso);
  }

  /// Runs the whole server until `senal` is cancelled (an orderly stop: nothing comes back) or
  /// the web server fails (its error comes back, after the same stop). Called once. Runs on the
  /// caller's executor, which should have a thread per core.
  boost::asio::awaitable<comun::Resultado<void>> Correr(comun::Cancelacion senal);

  /// Stops the supervised programs: cancels the inner signal, stops them from the last started
  /// to the first (PHP, then the database), then waits for their supervision loops in `grupo`.
  /// The background work that uses the database has ended before this is called.
  boost::asio::awaitable<void> apagar(std::vector<std::shared_ptr<procesos::Proceso>>& lista, comun::GrupoTareas& grupo,
                                      std::function<void()> cancelar);

  /// Runs the application's scheduler at every whole minute, one run at a time, each cut after
  /// three minutes; its output goes to tareas.log. Returns when `senal` is cancelled (a running
  /// scheduler is killed first).
  boost::asio::awaitable<void> programador(comun::Cancelacion senal);

  /// Backs the database up every night at 02:30 local time, keeping 14. Returns when `senal` is
  /// cancelled (a backup in progress is finished first: the stop waits for it before it stops
  /// the database).
  boost::asio::awaitable<void> respaldoDiario(comun::Cancelacion senal);

  /// Opens every log again by its name, this program's at once and MariaDB's through the log
  /// keeper: what SIGHUP and a service's reload ask for, after another program rotated them.
  /// Safe from any thread, also before the run and after it.
  void reabrirBitacoras() const;

  /// Every minute, rotates the logs that have passed their size, MariaDB's error log too (which
  /// is then told to open it again); on a request of `reabrirBitacoras`, tells MariaDB at once.
  /// Returns when `senal` is cancelled.
  boost::asio::awaitable<void> cuidarBitacoras(comun::Cancelacion senal);

  /// Keeps the installation up to date from the cloud: settles an installation at start, checks
  /// every half hour or on request, installs in the early morning or on request, after a backup
  /// and with a rescue. Returns when `senal` is cancelled (a transfer in progress is cut).
  boost::asio::awaitable<void> actualizador(comun::Cancelacion senal);
};

/// The server's run for `moskela correr` and for the service: made once, run once.
class CorridaDelServidor final : public servicio::Corrida {
 public:
  explicit CorridaDelServidor(std::string version) : version_(std::move(version)) {}
  comun::Resultado<void> preparar(comun::EscritorPtr destino, const rutas::Rutas& r, const rutas::Configuracion& c) override;
  comun::Resultado<void> correr(std::function<void()> alEstarListo) override;
  void parar() override;
  void reabrirBitacoras() override;
  /// The run's executor and its stop signal, for a console's Ctrl+C.
  boost::asio::any_io_executor ejecutor() { return io_.get_executor(); }
  const comun::Cancelacion& senal() const { return senal_; }

 private:
  std::string version_;
  boost::asio::io_context io_;
  comun::Cancelacion senal_;
  std::optional<Servidor> sv_;
};

/// Runs `sv.Correr(senal)` to its end on `io`, with the calling thread and one more per core;
/// children are started from these threads, which live until the run is over (a child's death
/// signal follows the thread that started it). A stop from another thread is posted to `io`.
comun::Resultado<void> correrEnHilos(boost::asio::io_context& io, Servidor& sv, comun::Cancelacion senal);

/// Reads the secrets and makes the server of the program whose build version is `version`, its
/// log on `destino`.
comun::Resultado<Servidor> nuevoServidor(comun::EscritorPtr destino, rutas::Rutas r, rutas::Configuracion c,
                                         std::string version);

/// The first whole period of the clock after `ahora` (with a minute: the next whole minute).
std::chrono::system_clock::time_point proximoMinuto(std::chrono::system_clock::time_point ahora,
                                                    std::chrono::system_clock::duration periodo = std::chrono::minutes(1));

/// The next daily backup after `ahora`: today at hora:minuto local time, or tomorrow when that
/// is not after `ahora`.
std::chrono::system_clock::time_point proximoRespaldo(std::chrono::system_clock::time_point ahora, int hora = 2,
                                                      int minuto = 30);

/// Sleeps until the wall clock of `reloj` has reached `cuando`; false when the stop came first.
boost::asio::awaitable<bool> dormirHasta(comun::Cancelacion senal, std::chrono::system_clock::time_point cuando,
                                         const comun::Reloj& reloj = *comun::relojDelSistema());

}  // namespace servidor
