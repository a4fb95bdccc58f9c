#include "comun/cancelacion.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace comun {

struct Cancelacion::Estado {
  // Recursive: a callback may cancel a derived signal or drop its own registration.
  std::recursive_mutex mu;
  bool cancelada = false;
  std::uint64_t siguiente = 1;
  std::map<std::uint64_t, std::function<void()>> avisos;
  Aviso dePadre;  // keeps a derived signal registered with its parent
};

Cancelacion::Cancelacion() : e_(std::make_shared<Estado>()) {}

void Cancelacion::cancelar() const {
  std::lock_guard l(e_->mu);
  if (e_->cancelada) return;
  e_->cancelada = true;
  auto avisos = std::move(e_->avisos);
  e_->avisos.clear();
  for (auto& [id, f] : avisos) f();
}

bool Cancelacion::cancelada() const {
  std::lock_guard l(e_->mu);
  return e_->cancelada;
}

Cancelacion Cancelacion::derivar() const {
  Cancelacion hija;
  std::weak_ptr<Estado> debil = hija.e_;
  Aviso a = alCancelar([debil] {
    if (auto e = debil.lock()) {
      Cancelacion c;
      c.e_ = e;
      c.cancelar();
    }
  });
  std::lock_guard l(hija.e_->mu);
  hija.e_->dePadre = std::move(a);
  return hija;
}

Cancelacion::Aviso Cancelacion::alCancelar(std::function<void()> f) const {
  std::lock_guard l(e_->mu);
  if (e_->cancelada) {
    f();
    return {};
  }
  Aviso a;
  a.id_ = e_->siguiente++;
  a.estado_ = e_;
  e_->avisos.emplace(a.id_, std::move(f));
  return a;
}

void Cancelacion::Aviso::soltar() {
  if (auto p = estado_.lock()) {
    auto* e = static_cast<Cancelacion::Estado*>(p.get());
    std::lock_guard l(e->mu);
    e->avisos.erase(id_);
  }
  estado_.reset();
}

Cancelacion::Aviso& Cancelacion::Aviso::operator=(Aviso&& o) noexcept {
  if (this != &o) {
    soltar();
    estado_ = std::move(o.estado_);
    id_ = o.id_;
    o.estado_.reset();
  }
  return *this;
}

Cancelacion::Aviso::~Aviso() { soltar(); }

struct CancelacionAsio::Estado {
  asio::cancellation_signal senal;
  asio::any_io_executor ex;
  bool vivo = true;  // on `ex`
};

namespace {
// Emits on the executor. An operation being started at this moment elsewhere may not have bound
// its handler yet: the emission is tried again a few turns later (the caller checks the signal
// before each start, so only that moment can miss it).
void emitir(std::shared_ptr<CancelacionAsio::Estado> e, int intentos) {
  if (!e->vivo) return;
  if (e->senal.slot().has_handler()) {
    e->senal.emit(asio::cancellation_type::terminal);
  } else if (intentos > 0) {
    auto ex = e->ex;
    asio::post(ex, [e = std::move(e), intentos] { emitir(e, intentos - 1); });
  }
}
}  // namespace

CancelacionAsio::CancelacionAsio(Cancelacion c, asio::any_io_executor ex) : c_(std::move(c)), e_(std::make_shared<Estado>()) {
  e_->ex = std::move(ex);
  aviso_ = c_.alCancelar([w = std::weak_ptr<Estado>(e_)] {
    if (auto e = w.lock()) {
      auto ex = e->ex;
      asio::post(ex, [e] { emitir(e, 16); });
    }
  });
}

CancelacionAsio::~CancelacionAsio() {
  aviso_ = {};
  e_->vivo = false;
}

asio::cancellation_slot CancelacionAsio::slot() { return e_->senal.slot(); }

asio::awaitable<bool> dormir(Cancelacion c, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  // Both ends of the sleep arrive as a message kept in one channel: the timer's, and the
  // cancellation's, which is never a call on the timer from another thread. A message sent
  // before the wait has begun is still there when it does, so a stop is never lost on an
  // executor run by several threads; and the wait is one operation, not a race of two (the
  // pool's waiters sleep this way at every request).
  auto aviso = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
  auto registro = c.alCancelar([aviso] { aviso->try_send(asio::error::operation_aborted); });
  asio::steady_timer reloj(ex, d);
  reloj.async_wait([aviso](boost::system::error_code ec) {
    if (!ec) aviso->try_send(boost::system::error_code{});
  });
  auto [ec] = co_await aviso->async_receive(asio::as_tuple(asio::use_awaitable));
  reloj.cancel();
  co_return !ec && !c.cancelada();
}

asio::awaitable<void> esperarCancelacion(Cancelacion c) {
  while (!c.cancelada()) co_await dormir(c, std::chrono::hours(24));
}

}  // namespace comun
