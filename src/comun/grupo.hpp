#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "comun/cancelacion.hpp"
#include "comun/reloj.hpp"

namespace comun {

/// A gate for work in progress, as a stop needs it: work enters while the gate is open and
/// holds its pass until it ends; once closed, the gate lets nothing new in, and `esperar` waits
/// for those still inside. Safe from any thread.
class Puerta {
  struct Estado;

 public:
  Puerta();
  Puerta(const Puerta&) = delete;
  Puerta& operator=(const Puerta&) = delete;

  /// Held by what is inside; leaving is dropping it (from any thread).
  class Pase {
   public:
    Pase() = default;
    Pase(Pase&&) noexcept = default;
    Pase& operator=(Pase&& o) noexcept;
    ~Pase();
    explicit operator bool() const { return static_cast<bool>(e_); }

   private:
    friend class Puerta;
    explicit Pase(std::shared_ptr<Estado> e) : e_(std::move(e)) {}
    std::shared_ptr<Estado> e_;
  };

  /// A pass while the gate is open; nothing once it is closed.
  std::optional<Pase> entrar();
  /// From now on nothing enters. Those inside stay until they leave.
  void cerrar();
  std::size_t dentro() const;

  /// Waits (on the caller's coroutine) until nobody is inside, or `limite` has passed on
  /// `reloj`: true when nobody is. The gate need not be closed (a group of tasks waits for its
  /// last one this way).
  boost::asio::awaitable<bool> esperar(std::chrono::steady_clock::duration limite, const Reloj& reloj = *relojDelSistema());
  /// Waits until nobody is inside.
  boost::asio::awaitable<void> esperar();

 private:
  std::shared_ptr<Estado> e_;
};

/// The group of counted background tasks that a stop waits for. Each task is started with
/// `lanzar` and leaves the group when it returns; `esperar` returns once none is left.
/// An exception that escapes a task is handed to `alFallar` (never lost).
class GrupoTareas {
 public:
  explicit GrupoTareas(boost::asio::any_io_executor ex,
                       std::function<void(std::exception_ptr)> alFallar = {});
  GrupoTareas(const GrupoTareas&) = delete;
  GrupoTareas& operator=(const GrupoTareas&) = delete;

  /// Counts the task and starts it on the group's executor.
  void lanzar(boost::asio::awaitable<void> tarea);

  /// Waits (on the caller's coroutine) until every counted task has ended.
  boost::asio::awaitable<void> esperar();

  std::size_t cuantas() const;

 private:
  boost::asio::any_io_executor ex_;
  std::function<void(std::exception_ptr)> alFallar_;
  Puerta puerta_;
};

}  // namespace comun
