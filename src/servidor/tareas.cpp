// The server's clockwork: the application's scheduler every minute, the nightly backup and the
// updater.
#include <ctime>

#include "actualizar/estado.hpp"
#include "comun/aparte.hpp"
#include "comun/rutas_fs.hpp"
#include "plataforma/red.hpp"
#include "plataforma/sistema.hpp"
#include "plataforma/instalador.hpp"
#include "plataforma/rescate.hpp"
#include "rutas/bitacoras.hpp"
#include "rutas/php.hpp"
#include "servidor/servidor.hpp"

// A false positive of GCC 12 on Asio's coroutine frames, made and freed by the promise's own new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;

namespace servidor {

namespace {

const std::vector<std::string> kTareas = {"schedule:run", "--no-interaction"};

struct Respaldo {
  base::Base b;
  int conservar;
  comun::Resultado<std::string> operator()() const { return b.Respaldar(conservar); }
};

}  // namespace

std::chrono::system_clock::time_point proximoMinuto(std::chrono::system_clock::time_point ahora,
                                                    std::chrono::system_clock::duration periodo) {
  auto desdeEpoca = ahora.time_since_epoch();
  return std::chrono::system_clock::time_point(desdeEpoca - desdeEpoca % periodo + periodo);
}

std::chrono::system_clock::time_point proximoRespaldo(std::chrono::system_clock::time_point ahora, int hora, int minuto) {
  std::time_t t = std::chrono::system_clock::to_time_t(ahora);
  const std::tm local = plataforma::horaLocal(t);
  for (int dias = 0;; ++dias) {
    std::tm cuando = local;
    cuando.tm_mday += dias;
    cuando.tm_hour = hora;
    cuando.tm_min = minuto;
    cuando.tm_sec = 0;
    cuando.tm_isdst = -1;  // the calendar decides whether that day runs on summer time
    auto p = std::chrono::system_clock::from_time_t(std::mktime(&cuando));
    if (p > ahora) return p;
  }
}

asio::awaitable<bool> dormirHasta(comun::Cancelacion senal, std::chrono::system_clock::time_point cuando,
                                  const comun::Reloj& reloj) {
  // The wait runs on the steady clock, which can end a hair before the wall clock reaches the
  // time (the two are adjusted apart): woken early, a minute's tasks would run for the minute
  // before and a backup would take the earlier minute's name, so it sleeps out the rest.
  for (;;) {
    const auto falta = cuando - reloj.fecha();
    if (falta <= std::chrono::system_clock::duration::zero()) break;
    const bool durmio = co_await reloj.dormir(senal, std::chrono::ceil<std::chrono::steady_clock::duration>(falta));
    if (!durmio) co_return false;
  }
  co_return !senal.cancelada();
}

asio::awaitable<void> Servidor::programador(comun::Cancelacion senal) {
  auto tareas = rutas::bitacoraEn(comun::unir(r.Logs, "tareas.log"));
  for (;;) {
    if (!co_await dormirHasta(senal, proximoMinuto(std::chrono::system_clock::now(), fijos.periodoTareas))) co_return;
    plataforma::Comando c =
        fijos.comandoTareas ? fijos.comandoTareas() : rutas::comandoArtisan(kTareas, r);
    // One run at a time: cut at the limit or at the stop, and its end awaited before anything else.
    auto corrida = co_await plataforma::ejecutarHasta(c, tareas, fijos.limiteTareas, senal, nullptr, alArrancar);
    if (!corrida) {
      bitacora->error("Las tareas no arrancaron: {}", corrida.error().mensaje());
      continue;
    }
    if (corrida->cancelada) co_return;
    if (corrida->vencida) bitacora->escribir("Las tareas tardaron más de 3 minutos: se cortaron", comun::Bitacora::Nivel::aviso);
  }
}

void Servidor::reabrirBitacoras() const {
  rutas::reabrirBitacoras();
  bitacora->escribir("Logs abiertos de nuevo.");
  std::lock_guard l(reapertura->mu);
  reapertura->pedida = true;
  reapertura->aviso.cancelar();
}

namespace {

// One pass of the log keeper, on the blocking pool: renames and compression touch the disk.
struct CuidarBitacoras {
  base::Base b;
  bool pedida;
  std::shared_ptr<comun::Bitacora> bitacora;
  void operator()() const {
    rutas::revisarBitacoras();
    auto rotada = rutas::rotarAjena(b.logBase());
    if (!rotada) bitacora->aviso("No se pudo rotar {}: {}", b.logBase(), rotada.error().mensaje());
    if (!pedida && !(rotada && *rotada)) return;
    // The server is asked only while it answers; one that is starting or stopping opens its log
    // anew when it starts.
    if (!plataforma::puertoLibre(b.c.PuertoBase)) {
      if (auto ok = b.ReabrirLog(); !ok) bitacora->aviso("La base no abrió de nuevo su log: {}", ok.error().mensaje());
    }
  }
};

}  // namespace

asio::awaitable<void> Servidor::cuidarBitacoras(comun::Cancelacion senal) {
  for (;;) {
    comun::Cancelacion aviso = senal.derivar();
    {
      std::lock_guard l(reapertura->mu);
      reapertura->aviso = aviso;
      if (reapertura->pedida) aviso.cancelar();
    }
    co_await comun::dormir(aviso, std::chrono::minutes(1));
    if (senal.cancelada()) co_return;
    CuidarBitacoras paso{base(), false, bitacora};
    {
      std::lock_guard l(reapertura->mu);
      paso.pedida = std::exchange(reapertura->pedida, false);
    }
    co_await comun::aparte(paso);
  }
}

asio::awaitable<void> Servidor::respaldoDiario(comun::Cancelacion senal) {
  for (;;) {
    auto ahora = std::chrono::system_clock::now();
    auto cuando = fijos.relojRespaldo ? fijos.relojRespaldo(ahora) : proximoRespaldo(ahora, fijos.horaRespaldo, fijos.minutoRespaldo);
    if (!co_await dormirHasta(senal, cuando)) co_return;
    // A backup in progress is finished even when the server stops meanwhile.
    Respaldo respaldo{base(), fijos.respaldosGuardados};  // named: see comun::aparte
    auto hecho = co_await comun::aparte(respaldo);
    if (!hecho) bitacora->escribir(hecho.error().mensaje(), comun::Bitacora::Nivel::error);
    else (*bitacora)("Respaldo: {}", *hecho);
  }
}


asio::awaitable<void> Servidor::actualizador(comun::Cancelacion senal) {
  actualizar::Actualizador a;
  a.rutas = r;
  a.actual = version;
  a.bitacora = bitacora;
  const std::string instalacion = comun::unir(r.Logs, "instalacion.log");
  a.instalador = [instalacion](const std::string& ruta) { return plataforma::correrInstalador(ruta, instalacion); };
  a.respaldar = [b = base(), guardados = fijos.respaldosGuardados]() -> comun::Resultado<void> {
    auto hecho = b.Respaldar(guardados);
    if (!hecho) return comun::falla(hecho.error());
    return {};
  };
  a.rescate = [bitacora = bitacora, minutos = c.MinutosRescate](bool poner) -> comun::Resultado<void> {
    if (!plataforma::hayAdministradorDeServicios()) {
      // No service to bring back: the installation goes on without a rescue.
      if (poner) bitacora->escribir("Este equipo no tiene administrador de servicios: la actualización se instala sin tarea de rescate.");
      return {};
    }
    return plataforma::tareaDeRescate(poner, minutos > 0 ? minutos : 20);
  };
  co_await a.correr(senal);
}

}  // namespace servidor
