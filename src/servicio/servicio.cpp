/*
 * Runs the server under a service manager and translates between the two. Execute loads the
 * installation, prepares the run and starts it on a second thread, while its own thread takes
 * controls from the link one by one. The run reports back through that same queue, so state
 * changes and reports to the manager happen on one thread.
 */
#include "servicio/servicio.hpp"

#include <thread>

#include "comun/rutas_fs.hpp"
#include "plataforma/sistema.hpp"
#include "rutas/rutas.hpp"

namespace servicio {

std::string carpetaDeLaLinea(const std::vector<std::string>& argumentos) {
  std::string carpeta;
  // Stopping one short of the end guarantees a value after the option. The value is consumed even
  // if it looks like an option: "--carpeta --carpeta x" yields "--carpeta".
  for (std::size_t i = 0; i + 1 < argumentos.size(); ++i)
    if (argumentos[i] == "--carpeta") carpeta = argumentos[++i];
  return carpeta;
}

plataforma::SalidaServicio Execute(const std::vector<std::string>& argumentos, plataforma::EnlaceServicio& enlace, Corrida& corrida,
                                   const std::function<void(const std::string&)>& avisar) {
  using namespace plataforma;
  enlace.reportar(kArrancando, 0, 0);
  auto carga = rutas::cargar(carpetaDeLaLinea(argumentos));
  if (!carga) {
    // No log file is known yet: the system's log is the only trace.
    avisar(carga.error().mensaje());
    return {true, 1};
  }
  // r and c refer into carga, which must therefore outlive the run.
  const auto& [r, c] = *carga;
  auto archivo = rutas::bitacoraEn(comun::unir(r.Logs, "servidor.log"));
  comun::EscritorPtr destino = archivo;
  if (auto diario = diarioDelSistema())
    destino = std::make_shared<comun::Copia>(std::vector<comun::EscritorPtr>{archivo, diario});
  if (auto hecho = corrida.preparar(destino, r, c); !hecho) {
    archivo->escribir("Error: " + hecho.error().mensaje() + "\n");
    avisar(hecho.error().mensaje());
    return {true, 2};
  }
  comun::Resultado<void> resultado;
  // correr blocks until the run ends, hence the separate thread. It writes resultado before
  // posting kFinDeLaCorrida, and the loop reads it only after join, so no lock is needed.
  std::thread corre([&] {
    // Running, for the manager, once the web port takes connections (systemd's "ready").
    resultado = corrida.correr([&enlace] { enlace.poner(kListo); });
    enlace.poner(kFinDeLaCorrida);
  });
  std::uint32_t estado = kFuncionando, aceptados = kAceptaDetener, espera = 0;
  // Only a link that announces readiness stays in the starting state until kListo arrives;
  // otherwise running is reported at once and a later kListo changes nothing.
  if (enlace.avisaAlEstarListo()) estado = kArrancando, aceptados = kAceptaDetener;
  enlace.reportar(estado, aceptados, espera);
  for (;;) {
    std::uint32_t control = enlace.siguiente();
    if (control == kControlInterrogar) {
      enlace.reportar(estado, aceptados, espera);
    } else if (control == kListo) {
      if (estado == kArrancando) {
        estado = kFuncionando;
        enlace.reportar(estado, aceptados, espera);
      }
    } else if (control == kControlParametros) {
      // The usual "reload": the logs are opened again by their names (after a rotation by others).
      corrida.reabrirBitacoras();
    } else if (control == kControlDetener || control == kControlApagado || control == kControlPreapagado) {
      estado = kDeteniendose, aceptados = 0, espera = 90000;
      enlace.reportar(estado, aceptados, espera);
      // The stop is reported before it begins, since join may take long. Joining is required
      // before returning: the thread uses locals of this function by reference.
      corrida.parar();
      corre.join();
      return {false, 0};
    } else if (control == kFinDeLaCorrida) {
      // The run ended without a stop control; its result decides between exit code 3 and 0.
      corre.join();
      if (!resultado) {
        archivo->escribir("Error: " + resultado.error().mensaje() + "\n");
        avisar(resultado.error().mensaje());
        return {true, 3};
      }
      return {false, 0};
    }
  }
}

comun::Resultado<plataforma::DefinicionServicio> definicion(const rutas::Rutas& r, const rutas::Configuracion& c) {
  plataforma::DefinicionServicio d;
  auto programa = plataforma::rutaDelEjecutable();
  if (!programa) return comun::falla(programa.error());
  d.programa = *programa;
  d.base = r.Base;
  d.datos = r.Datos;
  d.leer = {r.Config, r.Secretos, r.Env};
  d.puertoWeb = c.PuertoWeb;
  return d;
}

}  // namespace servicio
