// What starting a child means apart from the system: the same on POSIX and Windows.
#include "plataforma/proceso.hpp"

#include <boost/asio/io_context.hpp>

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

}  // namespace plataforma
