#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "comun/cancelacion.hpp"
#include "comun/error.hpp"
#include "comun/escritor.hpp"

namespace plataforma {

/// Windows process-creation flags a command may carry. On POSIX, `breakaway` means a process
/// that outlives the program (new session, no parent-death signal); the others need nothing
/// there, since every child already gets a process group of its own.
namespace banderas {
inline constexpr std::uint32_t detached = 0x00000008;          // DETACHED_PROCESS
inline constexpr std::uint32_t nuevoGrupo = 0x00000200;        // CREATE_NEW_PROCESS_GROUP
inline constexpr std::uint32_t breakaway = 0x01000000;         // CREATE_BREAKAWAY_FROM_JOB
}  // namespace banderas

/// An unstarted command: explicit program and arguments (never a shell), working folder (empty:
/// the program's own), and environment additions "CLAVE=valor" put over the program's own
/// environment.
struct Comando {
  std::string programa;
  std::vector<std::string> argumentos;
  std::string carpeta;
  std::vector<std::string> entorno;
  std::uint32_t banderas = 0;
  /// POSIX: the system user the child runs as (its own group only), switched to before the exec;
  /// an error when there is no such user. Empty: this program's user. Windows: not used.
  std::string usuario = {};
};

/// How a child ended.
struct Fin {
  int codigo = 0;  ///< exit code
  int senal = 0;   ///< POSIX: the signal that ended it, 0 when it exited
  bool bien() const { return codigo == 0 && senal == 0; }
  /// "<nil>" for a clean end, otherwise "exit status N" (or the signal).
  std::string texto() const;
};

/// A started child process. Its standard output and standard error go to the writers given at
/// the start: straight into a writer's system handle when it has one, otherwise through a pipe
/// that a thread of the child's own copies (so a large output streams, never held whole).
/// Standard input is the null device. Nothing else of this program reaches the child: no
/// socket, file or pipe of ours is inherited, whatever its flags.
class Hijo {
 public:
  ~Hijo();
  Hijo(const Hijo&) = delete;
  Hijo& operator=(const Hijo&) = delete;

  /// Starts the command. `salida` takes standard output, and standard error too unless `error`
  /// is given; a null `salida` discards. The executor is the one on which `esperar` completes.
  static comun::Resultado<std::unique_ptr<Hijo>> arrancar(boost::asio::any_io_executor ex,
                                                          const Comando& c,
                                                          comun::EscritorPtr salida,
                                                          comun::EscritorPtr error = nullptr);

  /// The same, for a child only ever waited for with `esperarBloqueando`.
  static comun::Resultado<std::unique_ptr<Hijo>> arrancar(const Comando& c, comun::EscritorPtr salida,
                                                          comun::EscritorPtr error = nullptr);

  std::int64_t pid() const;

  /// Waits, without blocking a thread, until the child has ended. Called once.
  boost::asio::awaitable<Fin> esperar();

  /// Blocks the calling thread until the child has ended and its output has been copied.
  Fin esperarBloqueando();

  /// The same, for at most `limite`; nothing when the child still runs then.
  std::optional<Fin> esperarBloqueando(std::chrono::milliseconds limite);

  /// Ends the child (and, on POSIX, its process group) at once; nothing when it already ended.
  void matar();

  /// Lets the child go on by itself: the handle no longer kills it when destroyed. A child that
  /// nobody waited for and nobody let go is killed when its handle is destroyed.
  void soltar();

  struct Impl;

 private:
  explicit Hijo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Runs a command to its end on the calling thread, its output into `salida` (and standard
/// error into `error` when given).
comun::Resultado<Fin> ejecutar(const Comando& c, comun::EscritorPtr salida, comun::EscritorPtr error = nullptr);

/// Called after a child has started (the hook `prepararHijos` returns).
using AlArrancar = std::function<void(const Hijo&)>;

/// The same, killing the child when it has not ended within `limite`: then the error
/// "<programa> no terminó en <limite>".
comun::Resultado<Fin> ejecutar(const Comando& c, comun::EscritorPtr salida, comun::EscritorPtr error,
                               std::chrono::steady_clock::duration limite);

/// How a run with a limit ended: by itself (`fin`), or cut at its limit or by the signal (the
/// child then killed and awaited).
struct Corrida {
  std::optional<Fin> fin;
  bool vencida = false;
  bool cancelada = false;
};

/// Runs a command on the calling coroutine's executor, without blocking it, until the child
/// ends, `limite` passes or `senal` is cancelled; a child cut short is killed, and awaited
/// before this returns. Its output goes into `salida` (and standard error into `error` when
/// given), copied whole by the time this returns. `alArrancar`, when set, runs once it started.
/// An error only when the child could not be started.
boost::asio::awaitable<comun::Resultado<Corrida>> ejecutarHasta(Comando c, comun::EscritorPtr salida,
                                                               std::chrono::steady_clock::duration limite,
                                                               comun::Cancelacion senal, comun::EscritorPtr error = nullptr,
                                                               AlArrancar alArrancar = {});

/// Ties every later child to this program so that none outlives it, however the program ends:
/// Windows makes a job object that kills its processes when its last handle closes, and every
/// later child (those of `ejecutar` too) enters it suspended, before it runs; POSIX gives every
/// later child a parent-death signal (SIGKILL). Children started with `banderas::breakaway` stay
/// outside. No hook is needed on either system (the result is empty). Failures are silent:
/// children then are not tied.
AlArrancar prepararHijos();

}  // namespace plataforma
