#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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

  /// Gives memory back after a load: each loop passes to a new thread, one loop at a time, and
  /// then the allocator's free memory goes back to the system. The allocator keeps a cache of
  /// freed blocks for each thread, which only the thread's end returns; after a load those
  /// blocks lie all over the heap and keep most of its pages. The loops' work waits meanwhile
  /// and is not lost. Returns at once; does nothing while a renewal runs or after `terminar`.
  void renovar();

  /// How many renewals have ended.
  std::size_t renovaciones() const { return renovaciones_.load(std::memory_order_acquire); }

  /// Lets each thread end once its connections have ended, and waits for that. Blocks: call it
  /// after the server has closed its connections, off the I/O threads.
  void terminar();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contextos_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> trabajo_;
  std::vector<std::thread> hilos_;  // changed only by the renewal's thread, or once it has been joined
  std::mutex mu_;
  bool terminando_ = false;          // with mu_
  std::thread relevo_;               // with mu_
  std::atomic<bool> relevando_{false};
  std::atomic<bool> parar_{false};   // the renewal's thread stops before its next loop
  std::atomic<std::size_t> renovaciones_{0};
};

}  // namespace web
