#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "comun/bitacora.hpp"
#include "comun/cancelacion.hpp"
#include "comun/error.hpp"
#include "comun/escritor.hpp"
#include "comun/reloj.hpp"
#include "plataforma/proceso.hpp"

namespace procesos {

using namespace std::chrono_literals;

/// The supervisor's clock. The defaults are the real ones; tests shorten them.
struct Tiempos {
  std::chrono::steady_clock::duration demoraInicial = 1s;  ///< first delay before a restart
  std::chrono::steady_clock::duration duplicarBajo = 30s;  ///< the delay doubles while below this
  std::chrono::steady_clock::duration corridaLarga = 60s;  ///< a run longer than this resets the delay
  std::chrono::steady_clock::duration corridaLimpia = 1s;  ///< a clean end after this restarts at once
  std::chrono::steady_clock::duration sondeo = 200ms;      ///< how often Detener looks for the end
  /// The clock of the delays and of a run's length; null: the system's.
  comun::RelojPtr reloj;
};

/// A child program kept alive: restarted with growing delays while it keeps failing, stopped in
/// order or by force. The public fields are set before `Vigilar` runs and not changed after.
class Proceso {
 public:
  std::string Nombre;
  /// A fresh, unstarted command for every start.
  std::function<plataforma::Comando()> Comando;
  /// Receives the child's standard output and standard error.
  comun::EscritorPtr Bitacora;
  /// Asks the running program to end in order; may be empty (then `Detener` kills at once).
  /// Runs on the blocking pool.
  std::function<comun::Resultado<void>()> Apagar;
  /// Called on the `Vigilar` task after every successful start; may be empty.
  plataforma::AlArrancar Arrancado;
  /// Called on the `Vigilar` task each time the child has ended, before anything else; may be empty.
  std::function<void()> Terminado;
  /// After a clean end, whether it was the program's own recycling (php-cgi after its quota of
  /// requests): it then comes back at once, however short its run; may be empty.
  std::function<bool()> Reciclado;
  Tiempos tiempos;

  /// The supervision loop; returns only once `senal` is cancelled (and, when a child is running,
  /// that child has ended). Runs on a background task of its own.
  boost::asio::awaitable<void> Vigilar(comun::Cancelacion senal, comun::Bitacora& bitacora);

  /// Stops the running child: `Apagar`, then waits up to `limite` for its end, looking every
  /// 200 ms; kills it when `Apagar` fails, when the limit passes, or at once without `Apagar`.
  /// Returns at once when no child runs. Does not stop `Vigilar`: cancel its signal first.
  boost::asio::awaitable<void> Detener(std::chrono::steady_clock::duration limite, comun::Bitacora& bitacora);

  /// Whether a child is running now.
  bool corriendo() const;

  /// Ends the running child at once, if there is one, so that `Vigilar` starts it again (for a
  /// program that stopped answering). From any thread.
  void Reiniciar();

 private:
  mutable std::mutex mu_;  // guards cmd_ only; never held while starting, waiting or sleeping
  std::shared_ptr<plataforma::Hijo> cmd_;
};

/// Ties every later child to this program (see plataforma::prepararHijos); returns the hook to
/// put in each process's `Arrancado`, which may be empty.
plataforma::AlArrancar prepararHijos();

}  // namespace procesos
