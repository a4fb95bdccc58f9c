#pragma once
// The service as the system's service manager runs it: its name, its states (numbered as
// Windows numbers them) and controls, the dispatcher and the link its run reports through.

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

}  // namespace plataforma
