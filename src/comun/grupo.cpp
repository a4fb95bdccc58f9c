#include "comun/grupo.hpp"

#include <boost/asio/co_spawn.hpp>

namespace asio = boost::asio;

namespace comun {

struct Puerta::Estado {
  std::mutex mu;
  bool cerrada = false;
  std::size_t dentro = 0;
  // Each waiter's wake-up is a signal of its own, cancelled by the last one out: its sleep
  // hears it whether it began before or after.
  std::vector<Cancelacion> esperando;

  void salir() {
    std::vector<Cancelacion> despertar;
    {
      std::lock_guard l(mu);
      if (--dentro == 0) despertar.swap(esperando);
    }
    for (auto& c : despertar) c.cancelar();
  }
};

Puerta::Puerta() : e_(std::make_shared<Estado>()) {}

Puerta::Pase& Puerta::Pase::operator=(Pase&& o) noexcept {
  if (this != &o) {
    if (e_) e_->salir();
    e_ = std::move(o.e_);
  }
  return *this;
}

Puerta::Pase::~Pase() {
  if (e_) e_->salir();
}

std::optional<Puerta::Pase> Puerta::entrar() {
  std::lock_guard l(e_->mu);
  if (e_->cerrada) return std::nullopt;
  ++e_->dentro;
  return Pase(e_);
}

void Puerta::cerrar() {
  std::lock_guard l(e_->mu);
  e_->cerrada = true;
}

std::size_t Puerta::dentro() const {
  std::lock_guard l(e_->mu);
  return e_->dentro;
}

asio::awaitable<bool> Puerta::esperar(std::chrono::steady_clock::duration limite, const Reloj& reloj) {
  Cancelacion vacia;
  {
    std::lock_guard l(e_->mu);
    if (e_->dentro == 0) co_return true;
    e_->esperando.push_back(vacia);
  }
  co_await reloj.dormir(vacia, limite);
  std::lock_guard l(e_->mu);
  std::erase_if(e_->esperando, [&](const Cancelacion& c) { return c.mismaQue(vacia); });
  co_return e_->dentro == 0;
}

asio::awaitable<void> Puerta::esperar() {
  // The result named, not in the loop's condition, and the duration made before: GCC 12 got a
  // co_await on a temporary there wrong (the wait never suspended).
  const std::chrono::steady_clock::duration dia = std::chrono::hours(24);
  for (;;) {
    const bool vacia = co_await esperar(dia, *relojDelSistema());
    if (vacia) co_return;
  }
}

GrupoTareas::GrupoTareas(asio::any_io_executor ex, std::function<void(std::exception_ptr)> alFallar)
    : ex_(std::move(ex)), alFallar_(std::move(alFallar)) {}

void GrupoTareas::lanzar(asio::awaitable<void> tarea) {
  // Never closed: a group takes tasks for as long as it lives.
  auto pase = std::make_shared<Puerta::Pase>(std::move(*puerta_.entrar()));
  asio::co_spawn(ex_, std::move(tarea), [this, pase](std::exception_ptr e) mutable {
    if (e && alFallar_) alFallar_(e);
    pase.reset();
  });
}

asio::awaitable<void> GrupoTareas::esperar() { co_await puerta_.esperar(); }

std::size_t GrupoTareas::cuantas() const { return puerta_.dentro(); }

}  // namespace comun
