// The web front alone, for the benchmark: screens, router and PHP pool on one port, served by
// as many I/O threads as the machine has cores, until Ctrl+C or SIGTERM. The workers are either
// listed ("127.0.0.1:9201,127.0.0.1:9202", started by someone else) or started and supervised
// here as the server does ("supervisados:4:9201": php-cgi on 9201 to 9204, each restarted when
// it ends after its 500 requests, the pool hearing each end and start). With a sixth argument,
// the local authority kept in that folder (made when missing) serves TLS on the same port and
// the tablet pages come first, as in the running server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "comun/bitacora.hpp"
#include "comun/cancelacion.hpp"
#include "comun/grupo.hpp"
#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "plataforma/sistema.hpp"
#include "tablet/paginas.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/consola.hpp"
#include "procesos/proceso.hpp"
#include "web/grupo_php.hpp"
#include "web/hilos.hpp"
#include "web/router.hpp"

namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "uso: bench_web PUERTO PANTALLAS FRENTE DATOS 127.0.0.1:9201,127.0.0.1:9202,…|supervisados:N:PUERTO [CARPETA_TLS]\n");
    return 2;
  }
  unsigned short puerto = static_cast<unsigned short>(std::atoi(argv[1]));
  std::vector<std::string> direcciones;
  std::string trabajadores = argv[5];
  int supervisados = 0;
  if (trabajadores.rfind("supervisados:", 0) == 0) {
    int cuantos = 0, primero = 0;
    std::sscanf(trabajadores.c_str(), "supervisados:%d:%d", &cuantos, &primero);
    for (int i = 0; i < cuantos; ++i) direcciones.push_back("127.0.0.1:" + std::to_string(primero + i));
    supervisados = cuantos;
  } else {
    std::stringstream ss(trabajadores);
    for (std::string d; std::getline(ss, d, ',');) direcciones.push_back(d);
  }

  asio::io_context io;
  asio::ip::tcp::acceptor aceptador(io, {asio::ip::address_v4::loopback(), puerto});
  aceptador.listen(4096);
  (void)procesos::prepararHijos();
  std::vector<std::shared_ptr<procesos::Proceso>> procesosPHP;
  web::AjustesPHP ajustes;
  ajustes.reiniciar = [&procesosPHP](std::size_t i) {
    if (i < procesosPHP.size()) procesosPHP[i]->Reiniciar();
  };
  auto grupo = web::nuevoGrupoPHP(io.get_executor(), argv[3], argv[4], direcciones, ajustes);
  comun::Cancelacion alto;
  comun::Bitacora bitacora(plataforma::errorEstandar());
  comun::GrupoTareas vigilancia(io.get_executor());
  const std::string app = std::filesystem::path(argv[3]).parent_path().parent_path().string();
  for (int i = 0; i < supervisados; ++i) {
    auto p = std::make_shared<procesos::Proceso>();
    p->Nombre = "PHP " + direcciones[static_cast<std::size_t>(i)];
    p->Comando = [dir = direcciones[static_cast<std::size_t>(i)], app, datos = std::string(argv[4])] {
      return plataforma::Comando{"php-cgi", {"-b", dir}, app,
                                 {"POS_DATOS=" + datos, "PHP_FCGI_MAX_REQUESTS=500", "PHP_FCGI_CHILDREN=0"}, 0};
    };
    p->Bitacora = plataforma::escritorNulo();
    p->Arrancado = [grupo, i](const plataforma::Hijo&) { grupo->arrancado(static_cast<std::size_t>(i)); };
    p->Terminado = [grupo, i] { grupo->terminado(static_cast<std::size_t>(i)); };
    procesosPHP.push_back(p);
    vigilancia.lanzar([](std::shared_ptr<procesos::Proceso> p, comun::Cancelacion c, comun::Bitacora& b) -> asio::awaitable<void> {
      co_await p->Vigilar(c, b);
    }(p, alto, bitacora));
  }
  auto estaticos = std::make_shared<web::ArchivosEstaticos>(argv[2]);
  web::Manejador manejador = web::manejadorWeb(grupo->manejador(), estaticos);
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
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            co_await servidor.cerrar(std::chrono::seconds(1));
            alto.cancelar();
            for (auto& p : procesosPHP) co_await p->Detener(std::chrono::seconds(1), bitacora);
            co_await vigilancia.esperar();
          },
          [&](std::exception_ptr) { io.stop(); });
    });
  });
  // Connections on an event loop per core, as the server runs them.
  web::HilosDeConexiones conexiones(plataforma::procesadoresUsables());
  servidor.repartirEn(conexiones.ejecutores());
  asio::co_spawn(io, servidor.servir(aceptador), [](std::exception_ptr, boost::system::error_code) {});
  io.run();
  conexiones.terminar();
}
