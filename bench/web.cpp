// The web front alone, for the benchmark: screens, router and PHP pool on one port, served by
// as many I/O threads as the machine has cores, until Ctrl+C or SIGTERM. With a sixth argument,
// the local authority kept in that folder (made when missing) serves TLS on the same port and
// the tablet pages come first, as in the running server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "comun/cancelacion.hpp"
#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "plataforma/sistema.hpp"
#include "tablet/paginas.hpp"
#include "plataforma/consola.hpp"
#include "web/grupo_php.hpp"
#include "web/hilos.hpp"
#include "web/router.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "uso: bench_web PUERTO PANTALLAS FRENTE DATOS 127.0.0.1:9201,127.0.0.1:9202,… [CARPETA_TLS]\n");
    return 2;
  }
  unsigned short puerto = static_cast<unsigned short>(std::atoi(argv[1]));
  std::vector<std::string> direcciones;
  std::stringstream ss(argv[5]);
  for (std::string d; std::getline(ss, d, ',');) direcciones.push_back(d);

  asio::io_context io;
  asio::ip::tcp::acceptor aceptador(io, {asio::ip::address_v4::loopback(), puerto});
  aceptador.listen(4096);
  auto grupo = web::nuevoGrupoPHP(io.get_executor(), argv[3], argv[4], direcciones);
  auto estaticos = std::make_shared<web::ArchivosEstaticos>(argv[2]);
  web::Manejador manejador = web::manejadorWeb(grupo->manejador(), argv[2], estaticos);
  std::shared_ptr<https::AutoridadLocal> autoridad;
  if (argc == 7) {
    auto a = https::cargarAutoridad(argv[6], plataforma::nombreDelEquipo());
    if (!a) {
      std::fprintf(stderr, "autoridad: %s\n", a.error().mensaje().c_str());
      return 1;
    }
    autoridad = std::move(*a);
    manejador = tablet::conTablet(std::move(manejador), autoridad, puerto);
  }
  web::ServidorHTTP servidor(std::move(manejador));
  if (autoridad) servidor.usarTLS(https::configTLS(autoridad));
  comun::Cancelacion fin;
  plataforma::Interrupcion interrupcion(io.get_executor(), fin);
  auto aviso = fin.alCancelar([&] {
    asio::post(io, [&] {
      asio::co_spawn(io, servidor.cerrar(std::chrono::seconds(1)), [&](std::exception_ptr) { io.stop(); });
    });
  });
  // Connections on an event loop per core, as the server runs them.
  web::HilosDeConexiones conexiones(std::max(1u, std::thread::hardware_concurrency()));
  servidor.repartirEn(conexiones.ejecutores());
  asio::co_spawn(io, servidor.servir(aceptador), [](std::exception_ptr, boost::system::error_code) {});
  io.run();
  conexiones.terminar();
}
