#include "web/hilos.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>

#include "plataforma/sistema.hpp"

namespace web {

HilosDeConexiones::HilosDeConexiones(unsigned cuantos) {
  cuantos = std::max(1u, cuantos);
  for (unsigned i = 0; i < cuantos; ++i) {
    // One thread per context: the hint lets Asio skip the locks a shared context needs.
    contextos_.push_back(std::make_unique<boost::asio::io_context>(1));
    trabajo_.push_back(boost::asio::make_work_guard(*contextos_.back()));
  }
  for (auto& c : contextos_) hilos_.emplace_back([io = c.get()] { io->run(); });
}

HilosDeConexiones::~HilosDeConexiones() { terminar(); }

std::vector<boost::asio::any_io_executor> HilosDeConexiones::ejecutores() const {
  std::vector<boost::asio::any_io_executor> r;
  for (const auto& c : contextos_) r.push_back(c->get_executor());
  return r;
}

void HilosDeConexiones::renovar() {
  std::lock_guard l(mu_);
  if (terminando_ || relevando_.load(std::memory_order_acquire)) return;
  if (relevo_.joinable()) relevo_.join();  // the last renewal's thread, already past its work
  relevando_.store(true, std::memory_order_release);
  try {
    relevo_ = std::thread([this] {
      for (std::size_t i = 0; i < contextos_.size() && !parar_.load(std::memory_order_acquire); ++i) {
        // The new thread exists before the old one is stopped, so that a thread the system
        // refuses leaves the loop on its old one. Only one thread runs a context at any time
        // (its hint says so): the new one starts once the old one has ended.
        auto& io = *contextos_[i];
        auto viejo = std::make_shared<std::thread>(std::move(hilos_[i]));
        auto listo = std::make_shared<std::promise<void>>();
        auto enMarcha = listo->get_future();
        try {
          hilos_[i] = std::thread([&io, viejo, listo] {
            viejo->join();
            io.restart();
            listo->set_value();
            io.run();
          });
        } catch (const std::system_error&) {
          hilos_[i] = std::move(*viejo);
          break;
        }
        io.stop();
        // Not on to the next loop (nor to the next renewal, whose stop a restart after it
        // would undo) until this one runs again; a handler that keeps its loop longer only
        // delays the renewal.
        enMarcha.wait_for(std::chrono::seconds(5));
      }
      plataforma::devolverMemoriaLibre();
      renovaciones_.fetch_add(1, std::memory_order_release);
      relevando_.store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    relevando_.store(false, std::memory_order_release);
    plataforma::devolverMemoriaLibre();
  }
}

void HilosDeConexiones::terminar() {
  std::thread relevo;
  {
    std::lock_guard l(mu_);
    terminando_ = true;
    relevo = std::move(relevo_);
  }
  parar_.store(true, std::memory_order_release);
  if (relevo.joinable()) relevo.join();
  trabajo_.clear();
  for (auto& h : hilos_)
    if (h.joinable()) h.join();
}

}  // namespace web
