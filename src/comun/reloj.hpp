#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comun/cancelacion.hpp"

namespace comun {

/// Where time comes from: the system's clocks, or one that a test moves by hand. Everything that
/// waits or keeps a deadline takes one, so that its tests move time instead of sleeping. Safe
/// from any thread.
class Reloj {
 public:
  virtual ~Reloj() = default;
  /// Monotonic time, for deadlines and intervals.
  virtual std::chrono::steady_clock::time_point ahora() const = 0;
  /// The date and time of day, for what happens at a given hour.
  virtual std::chrono::system_clock::time_point fecha() const = 0;
  /// Waits `d` on the current coroutine's executor: true when the whole time passed, false (at
  /// once) when `c` is cancelled first.
  virtual boost::asio::awaitable<bool> dormir(Cancelacion c, std::chrono::steady_clock::duration d) const = 0;
};

using RelojPtr = std::shared_ptr<const Reloj>;

/// The system's clocks and timers.
const RelojPtr& relojDelSistema();

/// A clock that moves only when told: both of its times go forward together with `avanzar`,
/// which wakes every sleeper whose time has come.
class RelojManual final : public Reloj {
 public:
  RelojManual();
  std::chrono::steady_clock::time_point ahora() const override;
  std::chrono::system_clock::time_point fecha() const override;
  boost::asio::awaitable<bool> dormir(Cancelacion c, std::chrono::steady_clock::duration d) const override;
  void avanzar(std::chrono::steady_clock::duration d);
  /// How many are sleeping now.
  std::size_t dormidos() const;

  struct Dormido;

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point ahora_;
  std::chrono::system_clock::time_point fecha_;
  // Held by the sleeping coroutines: a sleeper whose event loop went away with it is gone here too.
  mutable std::vector<std::weak_ptr<Dormido>> dormidos_;
};

}  // namespace comun
