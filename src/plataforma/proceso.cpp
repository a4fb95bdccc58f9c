// What starting a child means apart from the system: the same on POSIX and Windows.
#include "plataforma/proceso.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "comun/aparte.hpp"
#include "comun/duracion.hpp"
#include "comun/grupo.hpp"

namespace plataforma {

comun::Resultado<std::unique_ptr<Hijo>> Hijo::arrancar(const Comando& c, comun::EscritorPtr salida,
                                                       comun::EscritorPtr error) {
  // The executor only serves esperar(); a child waited for by blocking never runs it.
  static boost::asio::io_context sinUso;
  return arrancar(sinUso.get_executor(), c, std::move(salida), std::move(error));
}

comun::Resultado<Fin> ejecutar(const Comando& c, comun::EscritorPtr salida, comun::EscritorPtr error) {
  auto h = Hijo::arrancar(c, std::move(salida), std::move(error));
  if (!h) return tl::unexpected(h.error());
  return (*h)->esperarBloqueando();
}

comun::Resultado<Fin> ejecutar(const Comando& c, comun::EscritorPtr salida, comun::EscritorPtr error,
                               std::chrono::steady_clock::duration limite) {
  auto h = Hijo::arrancar(c, std::move(salida), std::move(error));
  if (!h) return tl::unexpected(h.error());
  if (auto fin = (*h)->esperarBloqueando(std::chrono::duration_cast<std::chrono::milliseconds>(limite))) return *fin;
  (*h)->matar();
  (*h)->esperarBloqueando();
  return comun::falla(fmt::format("{} no terminó en {}", c.programa, comun::textoDuracion(limite)));
}

namespace {

// Waits for the child and says so through both signals.
boost::asio::awaitable<void> avisarFin(std::shared_ptr<Hijo> h, comun::Cancelacion termino, comun::Cancelacion despertar) {
  co_await h->esperar();
  termino.cancelar();
  despertar.cancelar();
}

// Reaps what `esperar` left and waits for the output's copies (already at their end).
struct Recoger {
  std::shared_ptr<Hijo> h;
  Fin operator()() const { return h->esperarBloqueando(); }
};

}  // namespace

boost::asio::awaitable<comun::Resultado<Corrida>> ejecutarHasta(Comando c, comun::EscritorPtr salida,
                                                               std::chrono::steady_clock::duration limite,
                                                               comun::Cancelacion senal, comun::EscritorPtr error,
                                                               AlArrancar alArrancar) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto h = Hijo::arrancar(ex, c, std::move(salida), std::move(error));
  if (!h) co_return tl::unexpected(h.error());
  std::shared_ptr<Hijo> hijo(std::move(*h));
  if (alArrancar) alArrancar(*hijo);
  comun::Cancelacion termino;
  comun::Cancelacion despertar = senal.derivar();
  comun::GrupoTareas espera(ex);
  espera.lanzar(avisarFin(hijo, termino, despertar));
  bool vencio = co_await comun::dormir(despertar, limite);
  Corrida r;
  if (!termino.cancelada()) {
    hijo->matar();
    r.vencida = vencio;
    r.cancelada = !vencio;
  }
  co_await espera.esperar();
  Recoger recoger{hijo};  // named: see comun::aparte
  Fin fin = co_await comun::aparte(recoger);
  if (!r.vencida && !r.cancelada) r.fin = fin;
  co_return r;
}

}  // namespace plataforma
