// The service on Linux: systemd is the service manager, a unit file is the registration, the
// notify protocol carries the states, syslog is the event log and ufw the firewall.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "comun/duracion.hpp"
#include "comun/escritor.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/proceso.hpp"
#include "plataforma/administrador.hpp"
#include "plataforma/cortafuegos.hpp"
#include "plataforma/diario.hpp"
#include "plataforma/instalador.hpp"
#include "plataforma/programas.hpp"
#include "plataforma/proteccion.hpp"
#include "plataforma/rescate.hpp"
#include "plataforma/servicio.hpp"

namespace plataforma {
namespace {

namespace fs = std::filesystem;

const std::string kUnidad = std::string(kServicio) + ".service";
const std::string kArchivoUnidad = "/etc/systemd/system/" + kUnidad;
const char* const kSinPermiso = "hay que abrirlo como administrador (con sudo)";
const char* const kReglaWeb = "Punto de venta";
const char* const kReglaBusqueda = "Punto de venta (búsqueda de las cajas)";
constexpr int kPuertoBusqueda = 17778;

std::string programaDelSistema(const std::string& nombre) {
  for (const char* d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string p = d + nombre;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return nombre;
}

comun::Resultado<void> systemctl(const std::vector<std::string>& args) {
  auto s = correrPrograma("systemctl", args);
  if (s.bien) return {};
  return comun::falla(s.texto.empty() ? "systemctl: " + s.error : s.texto);
}

std::map<std::string, std::string> propiedades() {
  auto s = correrPrograma("systemctl", {"show", kUnidad, "--property=LoadState,ActiveState,SubState"});
  std::map<std::string, std::string> v;
  if (!s.bien) return v;
  std::istringstream in(s.texto);
  for (std::string linea; std::getline(in, linea);) {
    auto igual = linea.find('=');
    if (igual != std::string::npos) v[linea.substr(0, igual)] = linea.substr(igual + 1);
  }
  return v;
}

/// systemd's active state on Windows' numbers; 0 when it could not be asked.
std::uint32_t estadoNumerico(const std::map<std::string, std::string>& v) {
  auto a = v.find("ActiveState");
  if (a == v.end()) return 0;
  if (a->second == "active" || a->second == "reloading") return kFuncionando;
  if (a->second == "activating") return kArrancando;
  if (a->second == "deactivating") return kDeteniendose;
  return kDetenido;  // inactive, failed
}

bool instalado(const std::map<std::string, std::string>& v) {
  auto l = v.find("LoadState");
  return l != v.end() && l->second == "loaded";
}

comun::Resultado<void> comoAdministrador() {
  if (::geteuid() != 0) return comun::falla(kSinPermiso);
  return {};
}

comun::Resultado<void> esperar(std::uint32_t quiero, std::chrono::milliseconds espera) {
  const auto limite = std::chrono::steady_clock::now() + espera;
  while (std::chrono::steady_clock::now() < limite) {
    auto v = propiedades();
    auto e = estadoNumerico(v);
    if (e == 0) return comun::falla("no se pudo consultar el servicio");
    if (e == quiero) return {};
    // A start that ended in an error shows at once (systemd then waits to start it again): the
    // administrator learns it now rather than after the whole wait.
    if (quiero == kFuncionando && (v["SubState"] == "auto-restart" || v["ActiveState"] == "failed"))
      return comun::falla("el servicio no arrancó: terminó con un error; revisa datos/logs/servidor.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return comun::falla(sinCambioDeEstado(espera));
}

comun::Resultado<void> detener(std::chrono::milliseconds espera) {
  auto v = propiedades();
  auto e = estadoNumerico(v);
  if (e == 0) return comun::falla("no se pudo consultar el servicio");
  if (e == kDetenido) return {};
  // A failed unit waiting to restart reads as starting: the stop also ends that wait.
  if (auto ok = systemctl({"stop", "--no-block", kUnidad}); !ok) return ok;
  return esperar(kDetenido, espera);
}

/// One value quoted for a unit file: systemd unquotes it, expands % specifiers and $ variables
/// even inside quotes, so those are doubled.
std::string citar(const std::string& parte) {
  std::string t = "\"";
  for (char ch : parte) {
    switch (ch) {
      case '\\': t += "\\\\"; break;
      case '"': t += "\\\""; break;
      case '%': t += "%%"; break;  // specifiers
      case '$': t += "$$"; break;  // environment variables
      case '\n': t += "\\n"; break;
      case '\t': t += "\\t"; break;
      default: t += ch;
    }
  }
  return t + "\"";
}

bool ufwActivo() {
  if (::access("/usr/sbin/ufw", X_OK) != 0) return false;
  auto s = correrPrograma("ufw", {"status"});
  return s.bien && s.texto.rfind("Status: active", 0) == 0;
}

/// Deletes every ufw rule whose comment is `nombre`, whatever its port, last first so that the
/// numbers of the ones left do not move.
void quitarRegla(const std::string& nombre) {
  auto s = correrPrograma("ufw", argumentosQuitarRegla(nombre));
  if (!s.bien) return;
  std::vector<int> numeros;
  std::istringstream in(s.texto);
  const std::string fin = "# " + nombre;
  for (std::string linea; std::getline(in, linea);) {
    while (!linea.empty() && (linea.back() == ' ' || linea.back() == '\r')) linea.pop_back();
    if (linea.size() < fin.size() || linea.compare(linea.size() - fin.size(), fin.size(), fin) != 0) continue;
    if (linea[0] != '[') continue;
    numeros.push_back(std::atoi(linea.c_str() + 1));
  }
  std::sort(numeros.rbegin(), numeros.rend());
  for (int n : numeros) correrPrograma("ufw", {"--force", "delete", std::to_string(n)});
}

comun::Resultado<void> abrirPuerto(const std::string& nombre, const std::string& protocolo, int puerto) {
  quitarRegla(nombre);
  auto s = correrPrograma("ufw", argumentosAgregarRegla(nombre, protocolo, puerto));
  if (s.bien) return {};
  return comun::falla(fmt::format("no se pudo abrir el puerto {} en el firewall: {} {}", puerto, s.error, s.texto));
}

std::string textoUnidad(const DefinicionServicio& d) {
  // The server writes only below its base folder and needs its ports, its children and the
  // network; everything else of the system it sees read-only or not at all. It may change to
  // one user only: the application's PHP runs as a user of its own.
  return fmt::format(
      "[Unit]\n"
      "Description=Punto de venta (servidor de la sucursal)\n"
      "After=network.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "TimeoutStopSec=90\n"
      "ExecReload=/bin/kill -HUP $MAINPID\n"
      "KillMode=mixed\n"
      "SyslogIdentifier={}\n"
      "UMask=0077\n"
      "ReadWritePaths={}\n"
      "ProtectSystem=strict\n"
      "ProtectHome=read-only\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictNamespaces=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictSUIDSGID=yes\n"
      "LockPersonality=yes\n"
      "NoNewPrivileges=yes\n"
      "RemoveIPC=yes\n"
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_KILL CAP_DAC_OVERRIDE CAP_FOWNER CAP_CHOWN CAP_SETUID CAP_SETGID\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      lineaDelServicio(d.programa, d.base), kServicio, citar(d.base));
}

/// SIGTERM and SIGINT become the stop control, SIGHUP the reload (the logs opened again); a thread of its own waits for them, so no
/// handler runs on a thread of the server's.
class Senales {
 public:
  explicit Senales(EnlaceServicio& e) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGHUP);
    // Blocked before any other thread exists, so every thread inherits the block.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    hilo_ = std::thread([this, &e] {
      const timespec paso{0, 200'000'000};
      while (!fin_) {
        const int s = sigtimedwait(&set_, nullptr, &paso);
        if (s == SIGHUP) e.poner(kControlParametros);
        else if (s > 0) e.poner(kControlDetener);
      }
    });
  }
  ~Senales() {
    fin_ = true;
    hilo_.join();
  }

 private:
  sigset_t set_{};
  std::atomic<bool> fin_{false};
  std::thread hilo_;
};

// systemd's notify protocol is one datagram to the socket it names in NOTIFY_SOCKET (a path, or
// "@" for the abstract namespace), a stable interface it documents for implementations of their
// own. libsystemd, which the program used for this alone, mapped six more libraries (gcrypt,
// lz4, zstd, lzma, …) into every server for its life.
void notificar(const std::string& mensaje) {
  const char* destino = std::getenv("NOTIFY_SOCKET");
  if (destino == nullptr || (destino[0] != '/' && destino[0] != '@')) return;
  sockaddr_un dir{};
  dir.sun_family = AF_UNIX;
  const std::size_t largo = std::strlen(destino);
  if (largo >= sizeof(dir.sun_path)) return;
  std::memcpy(dir.sun_path, destino, largo);
  if (dir.sun_path[0] == '@') dir.sun_path[0] = '\0';
  const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  // systemd's queue is large; should it ever be full, the send gives up after a few seconds.
  const timeval limite{5, 0};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
  ::sendto(s, mensaje.data(), mensaje.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dir),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + largo));
  ::close(s);
}

class EnlaceSystemd final : public EnlaceServicio {
 public:
  bool avisaAlEstarListo() const override { return true; }
  void reportar(std::uint32_t estado, std::uint32_t, std::uint32_t esperaMs) override {
    if (estado == kFuncionando) notificar("READY=1");
    // The start may wait for the database and the migrations, each bounded by the run itself.
    if (estado == kArrancando) notificar("EXTEND_TIMEOUT_USEC=2400000000");
    if (estado == kDeteniendose) notificar(fmt::format("STOPPING=1\nEXTEND_TIMEOUT_USEC={}", esperaMs * 1000ull));
  }
};

}  // namespace

comun::EscritorPtr diarioDelSistema() {
  // systemd names the journal stream as "device:inode"; a standard error redirected elsewhere
  // (a file, a terminal) keeps the variable from its parent and must not get the prefixes.
  const char* flujo = std::getenv("JOURNAL_STREAM");
  if (flujo == nullptr) return nullptr;
  unsigned long long dispositivo = 0, nodo = 0;
  if (std::sscanf(flujo, "%llu:%llu", &dispositivo, &nodo) != 2) return nullptr;
  struct stat st {};
  if (::fstat(2, &st) != 0 || st.st_dev != dispositivo || st.st_ino != nodo) return nullptr;
  return std::make_shared<comun::ConPrioridad>(errorEstandar());
}

bool iniciadoComoServicio() { return std::getenv("NOTIFY_SOCKET") && std::getenv("INVOCATION_ID"); }

int despacharServicio(const std::function<SalidaServicio(EnlaceServicio&)>& ejecutar) {
  EnlaceSystemd enlace;
  SalidaServicio s;
  {
    Senales senales(enlace);
    s = ejecutar(enlace);
  }
  return static_cast<int>(s.codigo);
}

void avisar(const std::string& mensaje) {
  ::openlog(kServicio, LOG_PID, LOG_DAEMON);
  ::syslog(LOG_ERR, "%s", ("Punto de venta: " + mensaje).c_str());
  ::closelog();
}

bool hayAdministradorDeServicios() {
  struct stat st {};
  return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lineaDelServicio(const std::string& programa, const std::string& base) {
  return citar(programa) + " correr --carpeta " + citar(base);
}

std::vector<std::string> argumentosQuitarRegla(const std::string&) { return {"status", "numbered"}; }

std::vector<std::string> argumentosAgregarRegla(const std::string& nombre, const std::string& protocolo, int puerto) {
  std::string p = protocolo;
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return {"allow", fmt::format("{}/{}", puerto, p), "comment", nombre};
}

std::vector<std::vector<std::string>> argumentosProteger(const std::string&) { return {}; }

std::string sinCambioDeEstado(std::chrono::milliseconds espera) {
  return fmt::format("el servicio no cambió de estado en {}: revisa datos/logs/servidor.log", comun::textoDuracion(espera));
}

comun::Resultado<void> protegerDatos(const std::string& datos, const std::vector<std::string>& leer) {
  auto fallo = [](const std::string& ruta, int e) {
    return comun::falla(
        fmt::format("no se pudieron proteger los datos: {} {}", comun::textoDeSistema({e, std::generic_category()}), ruta));
  };
  // Owner root, folders 0700, files 0600; links are not followed (one could point outside).
  auto uno = [&](const std::string& ruta) -> comun::Resultado<void> {
    struct stat st {};
    if (::lstat(ruta.c_str(), &st) != 0) return fallo(ruta, errno);
    if (S_ISLNK(st.st_mode)) return {};
    if (::lchown(ruta.c_str(), 0, 0) != 0) return fallo(ruta, errno);
    if (::chmod(ruta.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return fallo(ruta, errno);
    return {};
  };
  if (auto ok = uno(datos); !ok) return ok;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(datos, ec), fin; !ec && it != fin; it.increment(ec))
    if (auto ok = uno(it->path().string()); !ok) return ok;
  if (ec) return fallo(datos, ec.value());
  for (const auto& ruta : leer) {
    int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return comun::falla(fmt::format("después de proteger los datos no se puede leer {}: {}", ruta,
                                      comun::errorDeSistema("abrir", ruta, {errno, std::generic_category()}).mensaje()));
    ::close(fd);
  }
  return {};
}

comun::Resultado<void> instalarServicio(const DefinicionServicio& d) {
  if (auto ok = comoAdministrador(); !ok) return ok;
  // Refreshing: the old service stops first and the whole unit is written again, so nothing of
  // the old registration stays.
  if (instalado(propiedades())) (void)detener(d.espera);
  if (auto ok = escribirArchivo(kArchivoUnidad, textoUnidad(d), 0644); !ok)
    return comun::falla("no se pudo registrar el servicio: " + ok.error().mensaje());
  for (const auto& args : std::vector<std::vector<std::string>>{{"daemon-reload"}, {"reenable", kUnidad}})
    if (auto ok = systemctl(args); !ok) return comun::falla("no se pudo registrar el servicio: " + ok.error().mensaje());
  if (ufwActivo()) {
    if (auto ok = abrirPuerto(kReglaWeb, "TCP", d.puertoWeb); !ok) return ok;
    if (auto ok = abrirPuerto(kReglaBusqueda, "UDP", kPuertoBusqueda); !ok) return ok;
  }
  if (auto ok = protegerDatos(d.datos, d.leer); !ok) return ok;
  (void)systemctl({"reset-failed", kUnidad});
  if (auto ok = systemctl({"start", "--no-block", kUnidad}); !ok)
    return comun::falla("el servicio no arrancó: " + ok.error().mensaje());
  return esperar(kFuncionando, d.espera);
}

comun::Resultado<void> iniciarServicio(std::chrono::milliseconds espera) {
  if (auto ok = comoAdministrador(); !ok) return ok;
  if (!instalado(propiedades())) return comun::falla("el servicio no está instalado");
  (void)systemctl({"reset-failed", kUnidad});
  if (auto ok = systemctl({"start", "--no-block", kUnidad}); !ok) return ok;
  return esperar(kFuncionando, espera);
}

comun::Resultado<void> detenerServicio(std::chrono::milliseconds espera) {
  if (auto ok = comoAdministrador(); !ok) return ok;
  if (!instalado(propiedades())) return {};
  return detener(espera);
}

comun::Resultado<void> desinstalarServicio() {
  if (auto ok = comoAdministrador(); !ok) return ok;
  if (instalado(propiedades())) {
    (void)detener(std::chrono::seconds(120));
    (void)systemctl({"disable", kUnidad});
    if (::unlink(kArchivoUnidad.c_str()) != 0 && errno != ENOENT)
      return comun::falla(comun::errorDeSistema("borrar", kArchivoUnidad, {errno, std::generic_category()}));
    (void)systemctl({"daemon-reload"});
    (void)systemctl({"reset-failed", kUnidad});
  }
  if (ufwActivo()) {
    quitarRegla(kReglaWeb);
    quitarRegla(kReglaBusqueda);
  }
  return {};
}

std::string estadoServicio() {
  if (!hayAdministradorDeServicios()) return "no instalado";
  auto v = propiedades();
  if (v.empty()) return "no se pudo consultar (¿como administrador?)";
  if (!instalado(v)) return "no instalado";
  switch (estadoNumerico(v)) {
    case kDetenido: return "detenido";
    case kArrancando: return "arrancando";
    case kDeteniendose: return "deteniéndose";
    case kFuncionando: return "funcionando";
  }
  return v["ActiveState"];
}


std::vector<std::vector<std::string>> argumentosRescate(bool poner, int minutos) {
  const std::string temporizador = std::string(kRescate) + ".timer";
  if (!poner) return {{"systemctl", "is-active", "--quiet", temporizador}, {"systemctl", "stop", temporizador}};
  if (minutos < 1) minutos = 20;
  // A timer has no "for twelve hours": one firing for each time is the same thing, and the
  // timer goes away by itself after the last one.
  std::vector<std::string> a{"systemd-run",
                             "--unit=" + std::string(kRescate),
                             "--description=Punto de venta: vuelve a arrancar el servicio tras una actualización",
                             "--collect",
                             "--quiet",
                             "--timer-property=AccuracySec=1s",
                             "--timer-property=RemainAfterElapse=no"};
  for (int m = minutos; m <= 12 * 60; m += minutos) a.push_back(fmt::format("--on-active={}min", m));
  a.insert(a.end(), {programaDelSistema("systemctl"), "enable", "--now", kUnidad});
  return {a};
}

Comando comandoDelSistema(const std::string& nombre, const std::vector<std::string>& args) {
  return Comando{programaDelSistema(nombre), args, {}, {"LC_ALL=C"}, 0};
}

namespace {

const std::string kUnidadInstalacion = std::string(kServicio) + "-instalacion";

// When a process began, in clock ticks after boot (field 22 of /proc/<pid>/stat), and whether it
// still runs (a zombie has ended); nothing when there is no such process.
std::optional<std::pair<std::string, bool>> inicioDeProceso(long pid) {
  auto t = leerArchivo(fmt::format("/proc/{}/stat", pid));
  if (!t) return std::nullopt;
  // The command's name, between parentheses, may hold blanks: the fields count from after it.
  auto cierre = t->rfind(')');
  if (cierre == std::string::npos) return std::nullopt;
  std::istringstream campos(t->substr(cierre + 1));
  std::string estado, campo;
  campos >> estado;  // field 3
  for (int i = 4; i <= 22 && campos >> campo; ++i) {
  }
  if (campo.empty()) return std::nullopt;
  return std::make_pair(campo, estado != "Z" && estado != "X");
}

}  // namespace

comun::Resultado<std::string> correrInstalador(const std::string& ruta, const std::string& bitacora) {
  if (hayAdministradorDeServicios()) {
    // A unit of its own: the package's scripts restart the service, which must not end dpkg.
    auto s = correrPrograma("systemd-run", {"--unit=" + kUnidadInstalacion,
                                            "--description=Punto de venta: instala una actualización",
                                            "--collect",
                                            "--quiet",
                                            "--setenv=DEBIAN_FRONTEND=noninteractive",
                                            "--property=RuntimeMaxSec=3600",
                                            "--property=StandardOutput=append:" + bitacora,
                                            "--property=StandardError=append:" + bitacora,
                                            programaDelSistema("dpkg"),
                                            "-i",
                                            ruta});
    if (!s.bien) return comun::falla(s.error + " " + s.texto);
    return std::string();
  }
  auto salida = abrirParaAgregar(bitacora);
  if (!salida) return comun::falla(salida.error());
  Comando c{programaDelSistema("dpkg"), {"-i", ruta}, "/", {"DEBIAN_FRONTEND=noninteractive"}, banderas::breakaway};
  auto h = Hijo::arrancar(c, *salida);
  if (!h) return comun::falla(h.error());
  const long pid = static_cast<long>((*h)->pid());
  auto inicio = inicioDeProceso(pid);
  (*h)->soltar();
  return inicio ? fmt::format("{} {}", pid, inicio->first) : std::string();
}

bool instalacionEnCurso(const std::string& identidad) {
  if (hayAdministradorDeServicios())
    return correrPrograma("systemctl", {"is-active", "--quiet", kUnidadInstalacion + ".service"}).bien;
  long pid = 0;
  std::string inicio;
  std::istringstream l(identidad);
  if (!(l >> pid >> inicio) || pid <= 0) return false;
  auto ahora = inicioDeProceso(pid);
  return ahora && ahora->first == inicio && ahora->second;
}

}  // namespace plataforma
