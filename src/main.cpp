// moskela: the branch server of the point of sale. One command word per run.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "actualizar/estado.hpp"
#include "base/base.hpp"
#include "comun/aparte.hpp"
#include "comun/cancelacion.hpp"
#include "comun/error.hpp"
#include "comun/rutas_fs.hpp"
#include "instalar/instalar.hpp"
#include "plataforma/red.hpp"
#include "plataforma/administrador.hpp"
#include "plataforma/instalador.hpp"
#include "plataforma/rescate.hpp"
#include "plataforma/servicio.hpp"
#include "procesos/proceso.hpp"
#include "servidor/servidor.hpp"
#include "servicio/servicio.hpp"
#include "tablet/plantilla.hpp"
#include "comun/opciones.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/consola.hpp"
#include "plataforma/sistema.hpp"
#include "rutas/configuracion.hpp"

// The build version lives in a file of its own: a build of another version relinks only it.
extern const char* const kVersionDelPrograma;

namespace {

const char* const kVersion = kVersionDelPrograma;

// Shown on standard error by uso, when the command word is missing or unknown.
const char* const kUso =
    "Servidor de la sucursal (punto de venta)\n"
    "\n"
    "  moskela instalar            deja todo listo y arranca el servicio\n"
    "  moskela enlazar URL LLAVE   baja todo de la nube (la llave la da «Negocio» en la nube)\n"
    "  moskela estado              cómo está\n"
    "  moskela iniciar | detener   el servicio\n"
    "  moskela respaldar           una copia de la base ahora\n"
    "  moskela correr              todo en esta ventana (lo mismo que hace el servicio)\n"
    "  moskela desinstalar         quita el servicio; los datos se quedan\n"
    "  moskela puerto              en qué puerto quedó la web\n"
    "  moskela actualizar          instala ya la versión nueva (si no, se instala sola de madrugada)\n"
    "\n"
    "  --carpeta C:\\PuntoDeVenta        si no está arriba de la carpeta del programa\n";

void escribir(const comun::EscritorPtr& w, std::string_view t) { w->escribir(t); }

// Exit code 2 marks a command that was written wrongly, as for a bad option in main; a command
// that was understood but failed ends with 1 through fallar.
[[noreturn]] void uso() {
  escribir(plataforma::errorEstandar(), kUso);
  std::exit(2);
}

/// Every failed command ends here: "Error: <mensaje>" on standard error, exit code 1.
[[noreturn]] void fallar(const comun::Error& e) {
  // std::exit does not destroy the callers' local objects, so whatever must be released, such as a
  // temporary database, has to be released before calling this.
  escribir(plataforma::errorEstandar(), "Error: " + e.mensaje() + "\n");
  std::exit(1);
}

/// Asks on standard output and reads one line; an empty answer, or no input, gives `omision`.
std::string preguntar(const std::string& texto, const std::string& omision) {
  escribir(plataforma::salidaEstandar(), texto);
  std::string linea;
  if (!std::getline(std::cin, linea)) return omision;
  // Trimming comes before the empty check, so an answer of only spaces also gives omision.
  linea = comun::recortar(linea);
  return linea.empty() ? omision : linea;
}

// The second field tells a switch from an option with a value: carpeta is read with op.texto,
// forzar with op.si. The same list is parsed for every command word, so a word that has no use for
// an option accepts and ignores it.
const std::vector<comun::DefOpcion> kOpciones = {
    {"carpeta", false, "dónde está instalado (por omisión, arriba de la carpeta del programa)"},
    {"forzar", true, "al enlazar: borra lo de este servidor y baja todo de nuevo"},
};

// Needs the stored passwords, so it fails before an installation has written them. The database is
// the one baseTemporal provides.
int respaldar(const rutas::Rutas& r, const rutas::Configuracion& c) {
  auto s = rutas::leerSecretos(r.Secretos);
  if (!s) fallar(comun::Error(fmt::format("falta {}: corre primero la instalación", r.Secretos)));
  base::Base b{r, c, *s};
  auto parar = base::baseTemporal(b);
  if (!parar) fallar(parar.error());
  // The result is kept and checked only after the database has been released, because fallar ends
  // the process on the spot.
  auto respaldo = b.Respaldar(14);
  (*parar)();
  if (!respaldo) fallar(respaldo.error());
  escribir(plataforma::salidaEstandar(), "Respaldo: " + *respaldo + "\n");
  return 0;
}

/// How the registers and the tablets reach this computer.
void paraLasCajas(const rutas::Configuracion& c) {
  auto direcciones = plataforma::direccionesDeRed();
  std::string t;
  // One pair of lines per address, since a computer with several network cards can be reached by
  // the registers through any of them.
  for (const auto& d : direcciones) {
    t += fmt::format("Desde las cajas: http://{}:{}\n", d, c.PuertoWeb);
    t += fmt::format("Para las tablets: http://{}:{}/tablet\n", d, c.PuertoWeb);
  }
  // With no address found, the reader gets the same line with a placeholder to fill in.
  if (direcciones.empty()) t = fmt::format("Desde las cajas: http://<dirección de esta computadora>:{}\n", c.PuertoWeb);
  escribir(plataforma::salidaEstandar(), t);
}

int correr(const rutas::Rutas& r, const rutas::Configuracion& c) {
  auto archivo = rutas::bitacoraEn(comun::unir(r.Logs, "servidor.log"));
  auto destino = std::make_shared<comun::Copia>(std::vector<comun::EscritorPtr>{archivo, plataforma::salidaEstandar()});
  servidor::CorridaDelServidor corrida(kVersion);
  if (auto hecho = corrida.preparar(destino, r, c); !hecho) fallar(hecho.error());
  plataforma::Interrupcion interrupcion(corrida.ejecutor(), corrida.senal(), [&corrida] { corrida.reabrirBitacoras(); });
  auto resultado = corrida.correr({});
  if (!resultado) fallar(resultado.error());
  return 0;
}

// Reports what the settings say, then what the service manager and the running server answer. It
// always returns 0: a stopped server is a state to show, not a failure of this command.
int estado(const rutas::Rutas& r, const rutas::Configuracion& c) {
  escribir(plataforma::salidaEstandar(),
           fmt::format("Instalado en: {}\nPáginas: http://localhost:{} · base en el puerto {} · {} procesos de PHP\n", r.Base,
                       c.PuertoWeb, c.PuertoBase, c.Trabajadores));
  paraLasCajas(c);
  escribir(plataforma::salidaEstandar(), fmt::format("Servicio: {}\n", plataforma::estadoServicio()));
  // This call waits for the web server, up to its time-out; the lines above are already written by
  // then.
  auto s = instalar::salud(c);
  escribir(plataforma::salidaEstandar(),
           s ? fmt::format("Salud: {}\n", *s) : fmt::format("El servidor web no contesta: {}\n", s.error().mensaje()));
  escribir(plataforma::salidaEstandar(),
           fmt::format("Versión: {} · actualizaciones: {}\n", kVersion, actualizar::resumenActualizacion(r)));
  return 0;
}

// Takes the address and the key either both from the command line or both from questions. An
// address alone does not lead to a question for the key: llave stays empty and the usage error
// follows. Positionals after the second are ignored.
int enlazar(const std::vector<std::string>& posicionales, bool forzar, const rutas::Rutas& r, const rutas::Configuracion& c) {
  // The address already in the settings is offered first; the built-in one serves only when there
  // is none.
  const std::string omision = c.Nube.empty() ? rutas::kNubePorOmision : c.Nube;
  std::string nube, llave;
  if (!posicionales.empty()) {
    nube = posicionales[0];
    if (posicionales.size() > 1) llave = posicionales[1];
  } else {
    nube = preguntar("Dirección de la nube [" + omision + "]: ", omision);
    llave = preguntar("Llave de enlace (la da «Negocio» en la nube): ", "");
  }
  // Also catches a key question left unanswered, since its default is empty.
  if (nube.empty() || llave.empty()) fallar(comun::Error("uso: moskela enlazar " + omision + " NEG-xxxxxxxx"));
  auto hecho = instalar::enlazar(nube, llave, forzar, plataforma::salidaEstandar(), r, c);
  if (!hecho) fallar(hecho.error());
  escribir(plataforma::salidaEstandar(), "Listo: el servicio ya manda y recibe cambios con la nube.\n");
  return 0;
}

// Only leaves the request and returns; the service does the work later, so success here does not
// mean that a new version is installed.
int pedirActualizacion(const rutas::Rutas& r) {
  auto hecho = actualizar::pedirActualizacion("consola", r);
  if (!hecho) fallar(comun::Error("no se pudo pedir la actualización (¿como administrador?): " + hecho.error().mensaje()));
  escribir(plataforma::salidaEstandar(),
           "Pedido. El servicio revisa en el próximo minuto: si hay versión nueva, respalda la base y la instala.\n"
           "El estado: moskela estado\n");
  return 0;
}

const char* const kSinAdministrador =
    "esta computadora no tiene administrador de servicios: el servidor corre con «moskela correr»";

// Where the server's log ends before a start: what it writes from there on tells why the start
// failed.
struct MarcaDelLog {
  std::string ruta;
  std::uintmax_t desde = 0;
  explicit MarcaDelLog(const rutas::Rutas& r) : ruta(comun::unir(r.Logs, "servidor.log")) {
    std::error_code ec;
    auto n = std::filesystem::file_size(comun::rutaFS(ruta), ec);
    if (!ec) desde = n;
  }
  /// The last "Error: " the server wrote since the mark, without its time and that word; empty
  /// when there is none.
  std::string razon() const {
    std::ifstream in(comun::rutaFS(ruta), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(desde));
    std::string linea, ultima;
    while (std::getline(in, linea)) {
      auto i = linea.find("Error: ");
      if (i != std::string::npos) ultima = linea.substr(i + 7);
    }
    while (!ultima.empty() && (ultima.back() == '\r' || ultima.back() == '\n')) ultima.pop_back();
    return ultima;
  }
  /// A start that failed, with the server's reason when it gave one.
  comun::Error detenido() const {
    auto r = razon();
    return comun::Error(r.empty() ? "el servicio se detuvo al arrancar: revisa " + ruta : "el servicio se detuvo al arrancar: " + r);
  }
};

// After the service manager says the service runs, the web port must answer too before a
// command says so: the rest of the command's time limit, asking twice a second. A service that
// stops meanwhile (its start failed) ends the wait at once, with its reason.
comun::Resultado<void> esperarRespuesta(const rutas::Configuracion& c, std::chrono::steady_clock::time_point limite,
                                        const MarcaDelLog& log) {
  for (;;) {
    auto s = instalar::salud(c);
    if (s) return {};
    if (plataforma::estadoServicio() == "detenido") return comun::falla(log.detenido());
    if (std::chrono::steady_clock::now() >= limite)
      return comun::falla(fmt::format("el servicio arrancó pero el puerto {} no contesta: {} (revisa datos/logs/servidor.log)",
                                      c.PuertoWeb, s.error().mensaje()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

int instalarTodo(const rutas::Rutas& r, const rutas::Configuracion& c) {
  auto [nueva, hecho] = instalar::instalar(plataforma::salidaEstandar(), r, c);
  if (!hecho) fallar(hecho.error());
  if (!plataforma::hayAdministradorDeServicios()) {
    // Registering the service needs a service manager; without one the server runs in a console,
    // and nothing answers yet.
    escribir(plataforma::salidaEstandar(),
             fmt::format("El servicio no quedó registrado (esta computadora no tiene administrador de servicios).\n"
                         "Listo para arrancar: el servidor corre con «moskela correr» y entonces atiende en "
                         "http://localhost:{}\n",
                         nueva.PuertoWeb));
    return 0;
  }
  auto d = servicio::definicion(r, nueva);
  if (!d) fallar(d.error());
  const auto limite = std::chrono::steady_clock::now() + d->espera;
  const MarcaDelLog log(r);
  if (auto ok = plataforma::instalarServicio(*d); !ok) fallar(plataforma::estadoServicio() == "detenido" ? log.detenido() : ok.error());
  if (auto ok = esperarRespuesta(nueva, limite, log); !ok) fallar(ok.error());
  escribir(plataforma::salidaEstandar(), fmt::format("Listo. El punto de venta queda en http://localhost:{}\n", nueva.PuertoWeb));
  paraLasCajas(nueva);
  return 0;
}

/// `iniciar`, `detener`, `desinstalar`: they need neither the settings nor a sound servidor.json.
int palabraDelServicio(const std::string& palabra, const comun::Opciones& op) {
  if (!plataforma::hayAdministradorDeServicios()) {
    if (palabra == "iniciar") fallar(comun::Error(kSinAdministrador));
    // Nothing to stop or remove, as for a service that is not installed.
    escribir(plataforma::salidaEstandar(), std::string(kSinAdministrador) + ": no hay servicio que " +
                                               (palabra == "detener" ? "detener" : "quitar") + ".\n");
    return 0;
  }
  if (palabra == "detener") {
    if (auto ok = plataforma::detenerServicio(); !ok) fallar(ok.error());
    return 0;
  }
  if (palabra == "iniciar") {
    const auto espera = std::chrono::seconds(120);
    const auto limite = std::chrono::steady_clock::now() + espera;
    // The port is in the settings; with settings that do not read, the service's state is all
    // there is to wait for (the service itself then says what is wrong in its log).
    auto carga = rutas::cargar(op.texto("carpeta"));
    std::optional<MarcaDelLog> log;
    if (carga) log.emplace(carga->r);
    if (auto ok = plataforma::iniciarServicio(espera); !ok)
      fallar(log && plataforma::estadoServicio() == "detenido" ? log->detenido() : ok.error());
    if (!carga) return 0;
    if (auto ok = esperarRespuesta(carga->c, limite, *log); !ok) fallar(ok.error());
    escribir(plataforma::salidaEstandar(),
             fmt::format("El punto de venta está en marcha en http://localhost:{}\n", carga->c.PuertoWeb));
    return 0;
  }
  if (auto ok = plataforma::desinstalarServicio(); !ok) fallar(ok.error());
  auto base = rutas::carpetaBase(op.texto("carpeta"));
  if (!base) return 0;
  escribir(plataforma::salidaEstandar(),
           "Se quitó el servicio. Los datos se quedaron en " + comun::unir(*base, "datos") + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plataforma::prepararConsola();
  // A console whose output is a pipe that closed (moskela correr | head) must not end the server.
  plataforma::ignorarTuberiasRotas();
  // The tablet setup page's template is part of the program: one that does not read stops it here.
  if (auto ok = tablet::prepararPlantilla(); !ok) fallar(ok.error());
  if (plataforma::iniciadoComoServicio()) {
    // The manager's start: the service finds its base folder in its own command line.
    std::vector<std::string> propios = plataforma::argumentosDelPrograma(argc, argv);
    return plataforma::despacharServicio(
        [&](plataforma::EnlaceServicio& enlace) {
          servidor::CorridaDelServidor corrida(kVersion);
          return servicio::Execute(propios, enlace, corrida);
        });
  }
  std::vector<std::string> args = plataforma::argumentosDelPrograma(argc, argv);
  if (args.empty()) uso();

  const std::string palabra = args[0];
  comun::Opciones op =
      comun::leerOpciones(kOpciones, comun::opcionesPrimero(std::vector<std::string>(args.begin() + 1, args.end())));
  if (op.estado == comun::Opciones::Estado::ayuda) {
    escribir(plataforma::errorEstandar(), comun::textoDeOpciones(palabra, kOpciones));
    return 0;
  }
  if (op.estado == comun::Opciones::Estado::error) {
    escribir(plataforma::errorEstandar(), op.mensaje + "\n" + comun::textoDeOpciones(palabra, kOpciones));
    return 2;
  }

  if (palabra == "detener" || palabra == "iniciar") return palabraDelServicio(palabra, op);
  if (palabra == "version") {
    escribir(plataforma::salidaEstandar(), std::string(kVersion) + "\n");
    return 0;
  }

  if (palabra == "desinstalar") return palabraDelServicio(palabra, op);

  auto carga = rutas::cargar(op.texto("carpeta"));
  if (!carga) fallar(carga.error());
  const auto& [r, c] = *carga;

  if (palabra == "puerto") {
    escribir(plataforma::salidaEstandar(), std::to_string(c.PuertoWeb));
    return 0;
  }
  if (palabra == "correr") return correr(r, c);
  if (palabra == "estado") return estado(r, c);
  if (palabra == "enlazar") return enlazar(op.posicionales, op.si("forzar"), r, c);
  if (palabra == "instalar") return instalarTodo(r, c);
  if (palabra == "respaldar") return respaldar(r, c);
  if (palabra == "actualizar") return pedirActualizacion(r);
  uso();
}
