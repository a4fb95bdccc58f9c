#include "servidor/servidor.hpp"

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "busqueda/busqueda.hpp"
#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "tablet/paginas.hpp"
#include "plataforma/sistema.hpp"
#include "comun/aparte.hpp"
#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/php.hpp"
#include "plataforma/escucha.hpp"
#include "plataforma/red.hpp"
#include "rutas/bitacoras.hpp"
#include "rutas/php.hpp"
#include "web/estaticos.hpp"
#include "web/grupo_php.hpp"
#include "web/hilos.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

// A false positive of GCC 12 on Asio's coroutine frames, made and freed by the promise's own new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
using asio::ip::tcp;

namespace servidor {

namespace {

// The web port on every interface: both families when the computer has IPv6, IPv4 alone otherwise.
comun::Resultado<std::unique_ptr<tcp::acceptor>> escuchar(asio::any_io_executor ex, int puerto) {
  boost::system::error_code ec;
  for (bool v6 : {true, false}) {
    auto a = std::make_unique<tcp::acceptor>(ex);
    tcp::endpoint ep(v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()),
                     static_cast<unsigned short>(puerto));
    a->open(ep.protocol(), ec);
    if (ec) continue;  // no IPv6 on this computer
    plataforma::sinHerencia(static_cast<std::uintptr_t>(a->native_handle()));
    if (v6) a->set_option(asio::ip::v6_only(false), ec);
    plataforma::reusarPuerto(*a);
    a->bind(ep, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return a;
    break;
  }
  return comun::falla(fmt::format("escuchar en :{}: {}", puerto,
                                  comun::textoDeSistema(std::error_code(ec.value(), std::system_category()))));
}

// The run's one-error queue: the web task never waits to report.
struct ColaDeError {
  std::mutex mu;
  std::optional<comun::Error> error;
  void poner(comun::Error e) {
    std::lock_guard l(mu);
    if (!error) error = std::move(e);
  }
  std::optional<comun::Error> tomar() {
    std::lock_guard l(mu);
    return error;
  }
};

// Braced lists of literals inside a coroutine trip GCC 12; these live outside.
const std::vector<std::string> kMigrar = {"migrate", "--force", "--no-interaction"};
const std::vector<std::string> kSoltarTareas = {"schedule:clear-cache", "--no-interaction"};

// Runs the migrations or the cache release on the blocking pool, both streams captured together.
// A stop lets them finish, but one that hangs (a lock the database never grants) is cut after
// half an hour rather than holding the start for good.
struct Consola {
  plataforma::Comando c;
  std::pair<std::optional<comun::Error>, std::string> operator()() const {
    auto salida = std::make_shared<comun::Memoria>();
    auto fin = plataforma::ejecutar(c, salida, nullptr, std::chrono::minutes(30));
    if (!fin) return {fin.error(), salida->texto()};
    if (!fin->bien()) return {comun::Error(fin->texto()), salida->texto()};
    return {std::nullopt, salida->texto()};
  }
};

// Removes what a folder holds (its files only: nothing else is kept there).
void vaciar(const std::string& carpeta) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(comun::rutaFS(carpeta), ec), fin; !ec && it != fin; it.increment(ec)) {
    std::error_code e2;
    std::filesystem::remove(it->path(), e2);
  }
}

// Owns what the supervision loop uses for as long as it runs.
asio::awaitable<void> vigilarProceso(std::shared_ptr<procesos::Proceso> p, comun::Cancelacion c,
                                     std::shared_ptr<comun::Bitacora> l) {
  co_await p->Vigilar(c, *l);
}

// Serves on the listener until the server closes; any other end goes to the queue.
asio::awaitable<void> servirWeb(std::shared_ptr<asio::ip::tcp::acceptor> a, int puerto, std::shared_ptr<web::ServidorHTTP> http,
                                std::shared_ptr<ColaDeError> cola, comun::Cancelacion espera) {
  auto ec = co_await http->servir(*a);
  if (ec) {
    cola->poner(comun::Error(fmt::format("aceptar conexiones en :{}: {}", puerto,
                                         comun::textoDeSistema(std::error_code(ec.value(), std::system_category())))));
    espera.cancelar();
  }
}

}  // namespace

comun::Resultado<Servidor> nuevoServidor(comun::EscritorPtr destino, rutas::Rutas r, rutas::Configuracion c,
                                         std::string version) {
  auto s = rutas::leerSecretos(r.Secretos);
  if (!s) return comun::falla(fmt::format("falta {}: corre primero la instalación (moskela instalar)", r.Secretos));
  Servidor v;
  v.r = std::move(r);
  v.c = std::move(c);
  v.s = std::move(*s);
  v.version = std::move(version);
  v.bitacora = std::make_shared<comun::Bitacora>(std::move(destino));
  rutas::Rotacion rotacion;
  if (v.c.MegasLogs > 0) rotacion.limite = static_cast<std::uint64_t>(v.c.MegasLogs) << 20;
  if (v.c.LogsGuardados > 0) rotacion.guardadas = v.c.LogsGuardados;
  rutas::ponerRotacion(rotacion);
  return v;
}

asio::awaitable<comun::Resultado<void>> Servidor::Correr(comun::Cancelacion senal) {
  auto ex = co_await asio::this_coro::executor;
  auto& log = *bitacora;
  base::Base b = base();
  if (!b.Inicializada()) co_return comun::falla("la base no está creada: corre primero la instalación (moskela instalar)");
  if (!plataforma::webLibre(c.PuertoWeb))
    co_return comun::falla(fmt::format("el puerto {} ya lo usa otro programa: cámbialo en {} (puerto_web)", c.PuertoWeb, r.Config));
  if (!plataforma::puertoLibre(c.PuertoBase))
    co_return comun::falla(fmt::format("el puerto {} ya lo usa otro programa: cámbialo en {} (puerto_base)", c.PuertoBase, r.Config));
  for (int i = 0; i < c.Trabajadores; ++i)
    if (!plataforma::puertoLibre(fijos.primerTrabajador + i))
      co_return comun::falla(
          fmt::format("el puerto {} ya lo usa otro programa (¿quedó otro servidor corriendo?)", fijos.primerTrabajador + i));

  // The application runs as its own user: the data folder gives it its storage and its
  // environment file, and no more (an installation updated from a version that ran it as root
  // gets them here).
  if (auto ok = plataforma::crearUsuarioDePHP(); !ok)
    co_return comun::falla(ok.error().mensaje() + " (lo crea «moskela instalar»)");
  // An installation from before the workers kept their compiled scripts gets the folder here.
  if (auto ok = plataforma::crearCarpetas(r.CachePHP); !ok) co_return comun::falla(ok.error());
  if (auto ok = plataforma::darAccesoAPHP(r.Datos, r.Env, r.Storage); !ok) co_return comun::falla(ok.error());

  marcar("revisado");
  // A flood of connections must never leave the program short of descriptors: it takes all the
  // system lets it have, and caps its connections by that below.
  const std::size_t limiteDeDescriptores = std::max<std::size_t>(512, plataforma::subirLimiteDeDescriptores());
  log("Arrancando (web en el puerto {}, base en el {}, {} procesos de PHP)", c.PuertoWeb, c.PuertoBase, c.Trabajadores);
  // The work that the web's requests use (the programs' supervision, the scheduler, discovery)
  // has a signal of its own, cancelled by the stop sequence once the web has shut down: derived
  // from the caller's, it would end at the stop's first moment, and a worker that ended during
  // the drain would never come back for the requests still in progress. The caller's signal
  // ends the waits of the start and of the run.
  comun::Cancelacion interna;
  comun::Cancelacion espera = senal.derivar();
  auto inesperado = [bitacora = bitacora](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      bitacora->error("Una tarea terminó con un error inesperado: {}", x.what());
    }
  };
  // The counted tasks in two groups, because a stop ends them in two steps: first the work that
  // uses the database (the scheduler, the nightly backup, discovery), then, once the programs
  // have been stopped, their supervision loops.
  comun::GrupoTareas grupo(ex, inesperado);
  comun::GrupoTareas trabajos(ex, inesperado);
  std::vector<std::shared_ptr<procesos::Proceso>> lista;
  auto vigilar = [&](std::shared_ptr<procesos::Proceso> p) {
    lista.push_back(p);
    grupo.lanzar(vigilarProceso(p, interna, bitacora));
  };
  auto cancelarInterna = [interna] { interna.cancelar(); };

  auto laBase = std::make_shared<procesos::Proceso>();
  laBase->Nombre = "La base";
  laBase->Comando = [b] { return b.Comando(); };
  laBase->Bitacora = rutas::bitacoraEn(comun::unir(r.Logs, "base-consola.log"));
  laBase->Apagar = [b] { return b.Apagar(); };
  laBase->Arrancado = alArrancar;
  vigilar(laBase);

  auto lista_ = co_await b.EsperarLista(espera, fijos.esperaBase);
  if (!lista_) {
    co_await apagar(lista, grupo, cancelarInterna);
    co_return comun::falla(lista_.error());
  }

  marcar("base lista");
  // Named, not temporaries inside co_await: GCC 12 destroys those twice.
  Consola migracion{rutas::comandoArtisan(kMigrar, r)};
  Consola liberacion{rutas::comandoArtisan(kSoltarTareas, r)};
  auto migrar = co_await comun::aparte(migracion);
  if (migrar.first) log.error("Las migraciones fallaron: {}\n{}", migrar.first->mensaje(), migrar.second);
  auto soltar = co_await comun::aparte(liberacion);
  if (soltar.first) log.aviso("No se pudieron soltar las tareas apartadas: {}\n{}", soltar.first->mensaje(), soltar.second);

  marcar("migrado");
  std::vector<std::string> direcciones;
  for (int i = 0; i < c.Trabajadores; ++i) direcciones.push_back(fmt::format("127.0.0.1:{}", fijos.primerTrabajador + i));
  // Requests and answers that wait on disk: a private folder of the installation, emptied of
  // what a run cut short left there, and a bound on their space in all.
  const std::string temporales = comun::unir(r.Datos, "cuerpos");
  vaciar(temporales);
  (void)plataforma::crearCarpetas(temporales);
  auto disco = std::make_shared<web::Cupo>(static_cast<std::uint64_t>(c.MegasTemporales > 0 ? c.MegasTemporales : 1024) << 20);
  auto segundos = [](int s, std::chrono::seconds omision) -> std::chrono::steady_clock::duration {
    return s > 0 ? std::chrono::seconds(s) : omision;
  };
  auto diagnostico = [bitacora = bitacora](const std::string& t) { bitacora->escribir(t); };

  // The pool is made before its workers, so that it hears each start of theirs: a worker counts
  // its requests from its start and comes back to the pool when it starts again.
  web::AjustesPHP ajustesPHP;
  ajustesPHP.respuesta = segundos(c.SegundosPHP, 120s);
  ajustesPHP.temporales = temporales;
  ajustesPHP.disco = disco;
  ajustesPHP.diagnostico = diagnostico;
  // What PHP says on its error stream goes where the workers' own output goes.
  auto bitacoraPHP = std::make_shared<comun::Bitacora>(rutas::bitacoraEn(comun::unir(r.Logs, "php.log")));
  ajustesPHP.errorDePHP = [bitacoraPHP](const std::string& t) { bitacoraPHP->escribir(t); };
  auto trabajadores = std::make_shared<std::vector<std::shared_ptr<procesos::Proceso>>>();
  ajustesPHP.reiniciar = [trabajadores](std::size_t i) {
    if (i < trabajadores->size()) (*trabajadores)[i]->Reiniciar();
  };
  auto grupoPHP = web::nuevoGrupoPHP(ex, comun::unir(r.App, "public", "index.php"), r.Datos, direcciones, ajustesPHP);
  for (std::size_t i = 0; i < direcciones.size(); ++i) {
    const std::string dir = direcciones[i];
    auto p = std::make_shared<procesos::Proceso>();
    p->Nombre = "PHP " + dir;
    p->Comando = [dir, r = r] { return rutas::comandoPHPCGI(dir, r); };
    p->Bitacora = rutas::bitacoraEn(comun::unir(r.Logs, "php.log"));
    p->Arrancado = [alArrancar = alArrancar, grupo = std::weak_ptr<web::GrupoPHP>(grupoPHP), i](const plataforma::Hijo& h) {
      if (alArrancar) alArrancar(h);
      if (auto g = grupo.lock()) g->arrancado(i);
    };
    p->Terminado = [grupo = std::weak_ptr<web::GrupoPHP>(grupoPHP), i] {
      if (auto g = grupo.lock()) g->terminado(i);
    };
    p->Reciclado = [grupo = std::weak_ptr<web::GrupoPHP>(grupoPHP), i] {
      auto g = grupo.lock();
      return g && g->cumplioSuCuota(i);
    };
    trabajadores->push_back(p);
    vigilar(p);
  }

  // The tablets' HTTPS: the local authority, or plain HTTP alone when it cannot be had.
  std::shared_ptr<web::ContextoTLS> tls;
  std::shared_ptr<https::AutoridadLocal> autoridad;
  {
    auto cargada = https::cargarAutoridad(comun::unir(r.Datos, "tls"), plataforma::nombreDelEquipo());
    if (!cargada) log.aviso("Sin https para las tablets: {}", cargada.error().mensaje());
    else autoridad = std::move(*cargada);
  }
  if (autoridad) tls = https::configTLS(autoridad, [bitacora = bitacora](const std::string& t) { bitacora->escribir(t); });

  auto estaticos = std::make_shared<web::ArchivosEstaticos>(r.Pantallas);
  web::AjustesHTTP ajustes;
  ajustes.cabecera = segundos(c.SegundosCabecera, 15s);
  ajustes.ocioso = segundos(c.SegundosOcioso, 120s);
  ajustes.cuerpo = segundos(c.SegundosCuerpo, 60s);
  ajustes.escritura = segundos(c.SegundosEscritura, 60s);
  ajustes.ritmoCuerpo = c.BytesPorSegundoCuerpo > 0 ? static_cast<std::uint64_t>(c.BytesPorSegundoCuerpo) : 500;
  ajustes.temporales = temporales;
  ajustes.cupo = disco;
  ajustes.diagnostico = diagnostico;
  if (c.RegistroAccesos) {
    // Gathered and written 64 KB at a time, or every second: nginx's "buffer" and "flush".
    auto accesos = std::make_shared<comun::ConBufer>(rutas::bitacoraEn(comun::unir(r.Logs, "accesos.log")), 64 * 1024,
                                                     std::chrono::seconds(1));
    ajustes.acceso = [accesos](std::string_view linea) { accesos->escribir(linea); };
  }
  ajustes.admitir = web::admisionWeb;
  // Each connection may hold up to four descriptors (its socket, a body on disk, PHP's socket and
  // an answer on disk): a quarter of the limit goes to connections, and the rest stays for the
  // children, files, logs and the database.
  ajustes.maxConexiones = c.ConexionesMaximas > 0 ? static_cast<std::size_t>(c.ConexionesMaximas)
                                                  : std::max<std::size_t>(16, (limiteDeDescriptores - 256) / 4);
  ajustes.maxPorCliente = c.ConexionesPorCliente > 0 ? static_cast<std::size_t>(c.ConexionesPorCliente)
                                                     : std::max<std::size_t>(8, ajustes.maxConexiones / 2);
  web::Manejador manejador = web::manejadorWeb(grupoPHP->manejador(), estaticos);
  // The tablet pages come first: they answer under /tablet, with or without an authority.
  manejador = tablet::conTablet(std::move(manejador), autoridad, c.PuertoWeb);
  // Connections run on threads of their own, one event loop each (see web::HilosDeConexiones).
  auto hilos = std::make_shared<web::HilosDeConexiones>(plataforma::procesadoresUsables());
  ajustes.devolverMemoria = [w = std::weak_ptr(hilos)] {
    if (auto h = w.lock()) h->renovar();
  };
  auto http = std::make_shared<web::ServidorHTTP>(std::move(manejador), ajustes);
  if (tls) http->usarTLS(tls);
  http->repartirEn(hilos->ejecutores());

  auto cola = std::make_shared<ColaDeError>();
  // The web task is not one of the counted tasks; it has a group of its own so that the run
  // never ends while it still uses the listener.
  comun::GrupoTareas tareaWeb(ex);
  // Listening before "Listo": from that line on (and the service manager's "ready") the port
  // takes connections.
  auto escucha = escuchar(ex, c.PuertoWeb);
  if (!escucha) {
    cola->poner(escucha.error());
    espera.cancelar();
  } else {
    tareaWeb.lanzar(servirWeb(std::move(*escucha), c.PuertoWeb, http, cola, espera));
  }

  trabajos.lanzar(programador(interna));
  trabajos.lanzar(respaldoDiario(interna));
  trabajos.lanzar(busqueda::contestarBusquedas(interna, fijos.busquedas, c.PuertoWeb, log));
  trabajos.lanzar(cuidarBitacoras(interna));
  if (version != kVersionDesarrollo) trabajos.lanzar(actualizador(interna));

  if (escucha) {
    log("Listo: el punto de venta está en http://localhost:{}", c.PuertoWeb);
    if (alEstarListo) alEstarListo();
  }
  marcar("listo");
  co_await comun::esperarCancelacion(espera);
  std::optional<comun::Error> fallo;
  if (auto e = cola->tomar()) {
    fallo = comun::Error("el servidor web no pudo arrancar: " + e->mensaje());
    log.escribir(fallo->mensaje(), comun::Bitacora::Nivel::error);
  }

  // The stop, step by step.
  log.escribir("Deteniendo…");
  // 1. No new requests; those in progress have a while to end.
  co_await http->cerrar(fijos.cierreWeb);
  co_await tareaWeb.esperar();
  co_await grupoPHP->cerrar();  // its own timers, now that no request uses it
  marcar("web cerrada");
  // 2. The background work ends: a scheduler run is cut, a backup in progress finishes while the
  //    database still runs, and nothing starts again.
  cancelarInterna();
  co_await trabajos.esperar();
  marcar("tareas terminadas");
  // 3. PHP, then the database, and their supervision.
  co_await apagar(lista, grupo, cancelarInterna);
  // The connections' threads end once their last requests have: a request still waiting on PHP
  // ends when the workers have been stopped, so they are waited for only now.
  auto terminarHilos = [hilos] {
    hilos->terminar();
    return true;
  };
  co_await comun::aparte(std::move(terminarHilos));
  log.escribir("Detenido.");
  marcar("detenido");
  if (fallo) co_return comun::falla(*fallo);
  co_return comun::Resultado<void>();
}

asio::awaitable<void> Servidor::apagar(std::vector<std::shared_ptr<procesos::Proceso>>& lista, comun::GrupoTareas& grupo,
                                       std::function<void()> cancelar) {
  cancelar();
  for (auto it = lista.rbegin(); it != lista.rend(); ++it) co_await (*it)->Detener(fijos.detener, *bitacora);
  marcar("procesos detenidos");
  co_await grupo.esperar();
}

}  // namespace servidor

namespace servidor {

comun::Resultado<void> correrEnHilos(boost::asio::io_context& io, Servidor& sv, comun::Cancelacion senal) {
  auto fin = boost::asio::co_spawn(io, sv.Correr(std::move(senal)), boost::asio::use_future);
  std::vector<std::thread> hilos;
  const unsigned cuantos = plataforma::procesadoresUsables();
  for (unsigned i = 1; i < cuantos; ++i) hilos.emplace_back([&io] { io.run(); });
  std::thread vigia([&] {
    fin.wait();
    io.stop();
  });
  io.run();
  vigia.join();
  for (auto& h : hilos) h.join();
  return fin.get();
}

comun::Resultado<void> CorridaDelServidor::preparar(comun::EscritorPtr destino, const rutas::Rutas& r, const rutas::Configuracion& c) {
  auto hecho = nuevoServidor(std::move(destino), r, c, version_);
  if (!hecho) return comun::falla(hecho.error());
  sv_.emplace(std::move(*hecho));
  sv_->alArrancar = procesos::prepararHijos();
  return {};
}

comun::Resultado<void> CorridaDelServidor::correr(std::function<void()> alEstarListo) {
  sv_->alEstarListo = std::move(alEstarListo);
  return correrEnHilos(io_, *sv_, senal_);
}

void CorridaDelServidor::parar() {
  boost::asio::post(io_, [senal = senal_] { senal.cancelar(); });
}

void CorridaDelServidor::reabrirBitacoras() {
  if (sv_) sv_->reabrirBitacoras();
}

}  // namespace servidor
