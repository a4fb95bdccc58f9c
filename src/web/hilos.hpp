#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace web {

/// The threads that serve the web port's connections: one io_context per thread, so that a
/// connection stays on one thread and needs no strand, and the threads never hand each other
/// work. Started at construction; `terminar` (or the destructor) waits for what they still run.
class HilosDeConexiones {
 public:
  explicit HilosDeConexiones(unsigned cuantos);
  ~HilosDeConexiones();
  HilosDeConexiones(const HilosDeConexiones&) = delete;
  HilosDeConexiones& operator=(const HilosDeConexiones&) = delete;

  /// One executor per thread, for ServidorHTTP::repartirEn.
  std::vector<boost::asio::any_io_executor> ejecutores() const;

  /// Lets each thread end once its connections have ended, and waits for that. Blocks: call it
  /// after the server has closed its connections, off the I/O threads.
  void terminar();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contextos_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> trabajo_;
  std::vector<std::thread> hilos_;
};

}  // namespace web
