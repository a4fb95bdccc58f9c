#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace comun {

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
  void termino(std::exception_ptr e);

  boost::asio::any_io_executor ex_;
  std::function<void(std::exception_ptr)> alFallar_;
  mutable std::mutex mu_;
  std::size_t cuantas_ = 0;
  // Each waiter's wake-up is a message kept in its channel: one sent before the waiter has begun
  // to wait is still there when it does.
  using Aviso = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::vector<std::shared_ptr<Aviso>> esperando_;
};

}  // namespace comun
