#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace comun {

/// A cancellation signal: cancelled once and for all, safe from any thread. A signal derived
/// from another is cancelled with it (and may be cancelled alone). Callbacks registered with
/// `alCancelar` run on the thread that cancels, under the signal's lock: they must be short and
/// only hand work to an executor (post), never wait.
class Cancelacion {
 public:
  Cancelacion();

  /// Cancels; the second and later calls do nothing.
  void cancelar() const;
  bool cancelada() const;

  /// Whether both are the same signal (copies share it).
  bool mismaQue(const Cancelacion& o) const { return e_ == o.e_; }

  /// A new signal that is cancelled when this one is.
  Cancelacion derivar() const;

  /// Keeps a callback registered while it lives.
  class Aviso {
   public:
    Aviso() = default;
    Aviso(Aviso&&) noexcept = default;
    Aviso& operator=(Aviso&&) noexcept;
    ~Aviso();

   private:
    friend class Cancelacion;
    std::weak_ptr<void> estado_;
    std::uint64_t id_ = 0;
    void soltar();
  };

  /// Runs `f` when the signal is cancelled, at once if it already is.
  [[nodiscard]] Aviso alCancelar(std::function<void()> f) const;

 private:
  struct Estado;
  std::shared_ptr<Estado> e_;
};

/// A signal as Asio's per-operation cancellation: an operation bound to `slot()` (with
/// `bind_cancellation_slot`) ends with `operation_aborted` when the signal is cancelled. Asio's
/// signal is not safe across threads, so the cancellation is handed to `ex`, which must run one
/// thing at a time (a strand, or an event loop of one thread), and everything here is used there.
/// One operation at a time is bound; check `cancelada()` before starting the next one.
class CancelacionAsio {
 public:
  CancelacionAsio(Cancelacion c, boost::asio::any_io_executor ex);
  CancelacionAsio(const CancelacionAsio&) = delete;
  CancelacionAsio& operator=(const CancelacionAsio&) = delete;
  ~CancelacionAsio();
  boost::asio::cancellation_slot slot();
  bool cancelada() const { return c_.cancelada(); }
  struct Estado;

 private:
  Cancelacion c_;
  std::shared_ptr<Estado> e_;
  Cancelacion::Aviso aviso_;
};

/// Waits for `d` on the current coroutine's executor; returns false (at once) when the signal
/// is cancelled before the time is up, true when the whole time passed.
boost::asio::awaitable<bool> dormir(Cancelacion c, std::chrono::steady_clock::duration d);

/// Waits until the signal is cancelled.
boost::asio::awaitable<void> esperarCancelacion(Cancelacion c);

}  // namespace comun
