#include "procesos/proceso.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "comun/aparte.hpp"
#include "comun/duracion.hpp"

namespace asio = boost::asio;

namespace procesos {

asio::awaitable<void> Proceso::Vigilar(comun::Cancelacion senal, comun::Bitacora& bitacora) {
  auto ex = co_await asio::this_coro::executor;
  const comun::Reloj& reloj = tiempos.reloj ? *tiempos.reloj : *comun::relojDelSistema();
  auto demora = tiempos.demoraInicial;
  for (;;) {
    if (senal.cancelada()) co_return;
    plataforma::Comando c = Comando();
    auto inicio = reloj.ahora();
    auto hijo = plataforma::Hijo::arrancar(ex, c, Bitacora);
    bool limpio = false;
    if (!hijo) {
      bitacora.error("{} no arrancó: {}", Nombre, hijo.error().mensaje());
    } else {
      std::shared_ptr<plataforma::Hijo> h(std::move(*hijo));
      if (Arrancado) Arrancado(*h);
      {
        std::lock_guard l(mu_);
        cmd_ = h;
      }
      // A stop that came while this child was being started found no child to stop (Detener
      // reads cmd_ after the signal is cancelled): the child is ended here instead.
      if (senal.cancelada()) h->matar();
      plataforma::Fin fin = co_await h->esperar();
      {
        std::lock_guard l(mu_);
        cmd_.reset();
      }
      if (Terminado) Terminado();
      if (senal.cancelada()) co_return;
      bitacora.aviso("{} terminó ({}); se vuelve a levantar", Nombre, fin.texto());
      limpio = fin.bien();
    }
    auto corrida = reloj.ahora() - inicio;
    if (limpio) {
      // A program that ends by itself with status 0 did not fail: it comes back at once, or after
      // the first delay when it ran under a second (a program that ends at once must not spin).
      // Its own recycling comes back at once whatever its run: a busy php-cgi serves its 500
      // requests in under a second, and all of a pool's workers reach theirs together.
      demora = tiempos.demoraInicial;
      if (corrida >= tiempos.corridaLimpia || (Reciclado && Reciclado())) continue;
      if (!co_await reloj.dormir(senal, demora)) co_return;
      continue;
    }
    if (corrida > tiempos.corridaLarga) demora = tiempos.demoraInicial;
    if (!co_await reloj.dormir(senal, demora)) co_return;
    if (demora < tiempos.duplicarBajo) demora *= 2;
  }
}

asio::awaitable<void> Proceso::Detener(std::chrono::steady_clock::duration limite, comun::Bitacora& bitacora) {
  std::shared_ptr<plataforma::Hijo> h;
  {
    std::lock_guard l(mu_);
    h = cmd_;
  }
  if (!h) co_return;
  if (Apagar) {
    // A named callable: GCC 12 destroys a temporary inside a co_await expression twice.
    auto apagar = Apagar;
    comun::Resultado<void> r = co_await comun::aparte(std::move(apagar));
    if (!r) {
      bitacora.aviso("{} no aceptó cerrar en orden ({}): se cierra a la fuerza", Nombre, r.error().mensaje());
    } else {
      auto fin = std::chrono::steady_clock::now() + limite;
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (;;) {
        {
          std::lock_guard l(mu_);
          if (cmd_ != h) {
            bitacora("{} cerró en orden.", Nombre);
            co_return;
          }
        }
        if (std::chrono::steady_clock::now() >= fin) break;
        t.expires_after(std::min<std::chrono::steady_clock::duration>(tiempos.sondeo, fin - std::chrono::steady_clock::now()));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      bitacora.aviso("{} no terminó de cerrar en {}: se cierra a la fuerza", Nombre, comun::textoDuracion(limite));
    }
  }
  h->matar();
}

bool Proceso::corriendo() const {
  std::lock_guard l(mu_);
  return cmd_ != nullptr;
}

void Proceso::Reiniciar() {
  std::shared_ptr<plataforma::Hijo> h;
  {
    std::lock_guard l(mu_);
    h = cmd_;
  }
  if (h) h->matar();
}

plataforma::AlArrancar prepararHijos() { return plataforma::prepararHijos(); }

}  // namespace procesos
