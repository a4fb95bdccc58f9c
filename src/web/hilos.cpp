#include "web/hilos.hpp"

#include <algorithm>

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

void HilosDeConexiones::terminar() {
  trabajo_.clear();
  for (auto& h : hilos_)
    if (h.joinable()) h.join();
}

}  // namespace web
