// The updater's loop and the installation of a ready version.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "actualizar/estado.hpp"
#include "comun/aparte.hpp"
#include "comun/cancelacion.hpp"
#include "comun/rutas_fs.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/instalador.hpp"
#include "plataforma/rescate.hpp"

namespace actualizar {

namespace {

// The longest a filed request waits between passes, apart from the time a running pass takes.
constexpr auto kPaso = std::chrono::seconds(60);
constexpr auto kPrimeraRevision = std::chrono::seconds(120);
constexpr auto kEntreRevisiones = std::chrono::seconds(1800);
// Six hours outlast the one-hour nightly window: an attempt at 03:31 blocks that version until
// 09:31, so a failing installer is not started again each minute of the same night.
constexpr auto kPausaMismaVersion = std::chrono::seconds(21600);

std::tm local(std::chrono::system_clock::time_point t) { return fmt::localtime(std::chrono::system_clock::to_time_t(t)); }

// An RFC 3339 time as the update files write it ("2026-12-17T03:31:00-06:00", "…Z"); nothing
// when the text is not one.
std::optional<std::chrono::system_clock::time_point> leerRFC3339(const std::string& t) {
  int a, mes, d, h, mi, s;
  char sep, zona[8] = {};
  // All eight conversions must succeed, so a text without a zone is refused. The width 7 leaves
  // room for the terminator in zona.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%7s", &a, &mes, &d, &sep, &h, &mi, &s, zona) != 8) return std::nullopt;
  if ((sep != 'T' && sep != 't') || mes < 1 || mes > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  long desfase = 0;
  std::string z = zona;
  if (z == "Z" || z == "z") {
    desfase = 0;
  } else {
    int zh, zm;
    // A numeric zone is exactly six characters. Fractional seconds fail here, because they land in
    // zona first: ".123-06" has seven.
    if (z.size() != 6 || (z[0] != '+' && z[0] != '-') || std::sscanf(z.c_str() + 1, "%2d:%2d", &zh, &zm) != 2) return std::nullopt;
    desfase = (zh * 3600L + zm * 60L) * (z[0] == '-' ? -1 : 1);
  }
  using namespace std::chrono;
  // Catches days the month does not have, such as 31 in a 30-day month, which the range check
  // above lets through.
  const year_month_day f{year(a), month(static_cast<unsigned>(mes)), day(static_cast<unsigned>(d))};
  if (!f.ok()) return std::nullopt;
  // Subtracting the offset gives UTC: 03:31:00 with -06:00 has desfase -21600 and becomes
  // 09:31:00.
  return sys_days(f) + hours(h) + minutes(mi) + seconds(s) - seconds(desfase);
}

}  // namespace

// The pause for a repeated version comes before the request, so asking skips the nightly window
// but not the pause.
bool Actualizador::tocaInstalar(bool pedido, const EstadoActualizacion& e) const {
  if (e.Estado != "lista" || e.Archivo.empty() || e.Disponible.empty()) return false;
  const auto hoy = ahora();
  // An unreadable attempt time, or one in the future after the clock was set back, does not block
  // the installation.
  if (e.Intento == e.Disponible)
    if (auto cuando = leerRFC3339(e.IntentoEn); cuando && hoy - *cuando < kPausaMismaVersion && hoy >= *cuando) return false;
  if (pedido) return true;
  std::tm t = local(hoy);
  // Minutes since local midnight: 03:30 is 210 and is inside, 04:30 is 270 and is already outside.
  const int minuto = t.tm_hour * 60 + t.tm_min;
  return minuto >= 3 * 60 + 30 && minuto < 4 * 60 + 30;
}

void Actualizador::instalarYa(EstadoActualizacion e) const {
  auto fallar = [&](const std::string& motivo) {
    if (bitacora) bitacora->escribir("No se instaló la actualización: " + motivo, comun::Bitacora::Nivel::error);
    e.Estado = "fallo";
    e.Detalle = motivo;
    e.Intento = e.Disponible;
    e.IntentoEn = textoRFC3339(ahora());
    guardarEstado(e);
  };
  // What is installed is what the signed manifest kept beside the download names, never what
  // the state file says: the state lives in the application's storage.
  auto verificada = descargaVerificada(e);
  if (!verificada) return fallar(verificada.error().mensaje());
  const std::string ruta = comun::unir(descargas(), verificada->Archivo);
  if (bitacora) (*bitacora)("Instalando la versión {}: primero un respaldo de la base…", e.Disponible);
  if (auto ok = respaldar ? respaldar() : comun::falla("no hay cómo respaldar"); !ok)
    return fallar("no se pudo respaldar la base antes de actualizar: " + ok.error().mensaje());
  if (auto ok = rescate ? rescate(true) : comun::falla("no hay cómo"); !ok)
    return fallar("no se pudo dejar la red de seguridad: " + ok.error().mensaje());
  e.Estado = "instalando";
  e.Detalle.clear();
  e.Intento = e.Disponible;
  e.IntentoEn = textoRFC3339(ahora());
  e = guardarEstado(e);  // saved before the installer can stop this server
  (void)plataforma::borrar(comun::unir(descargas(), kInstalacionEnCurso));
  // Checked again just before it starts: the backup may have taken minutes.
  if (auto otra = descargaVerificada(e); !otra) {
    if (rescate) (void)rescate(false);
    return fallar(otra.error().mensaje());
  }
  auto corriendo = instalador ? instalador(ruta) : comun::falla("no hay instalador");
  if (!corriendo) {
    if (rescate) (void)rescate(false);
    return fallar("el instalador no arrancó: " + corriendo.error().mensaje());
  }
  // What tells the installation if this server is started again while it runs (a record only:
  // a wrong one at worst delays the outcome's note).
  if (!corriendo->empty()) (void)plataforma::escribirArchivo(comun::unir(descargas(), kInstalacionEnCurso), *corriendo, 0600);
  if (bitacora) (*bitacora)("Instalador de la versión {} en marcha: el servicio se reinicia en un momento.", e.Disponible);
}

bool Actualizador::alArrancar(bool primera) const {
  auto e = leerEstado();
  if (e.Estado.empty()) return true;
  if (e.Estado == "instalando") {
    if (e.Intento != actual) {
      // This program was started again in the middle of the installation (a restart of the
      // service, a crash): its outcome is the installation's end, not this start.
      auto id = plataforma::leerArchivo(comun::unir(descargas(), kInstalacionEnCurso));
      const std::string identidad = id ? comun::recortar(*id) : std::string();
      if (enCurso ? enCurso(identidad) : plataforma::instalacionEnCurso(identidad)) {
        if (primera && bitacora)
          (*bitacora)("La instalación de la versión {} sigue en marcha: su resultado se anota cuando termine.", e.Intento);
        return false;
      }
    }
    if (auto ok = rescate ? rescate(false) : comun::Resultado<void>(); !ok && bitacora)
      bitacora->aviso("No se pudo quitar la tarea de rescate: {}", ok.error().mensaje());
    if (e.Intento == actual) {
      // The cloud may publish an older version (a step back): said as it is, never as an update.
      const bool atras = !e.Instalada.empty() && compararVersiones(actual, e.Instalada) < 0;
      if (bitacora) {
        if (atras) (*bitacora)("La versión volvió de la {} a la {}, más antigua, como la publicó la nube.", e.Instalada, actual);
        else (*bitacora)("Actualizado a la versión {}.", actual);
      }
      limpiarDescargas("");
      std::tm t = local(ahora());
      EstadoActualizacion nuevo;
      nuevo.Estado = "al_dia";
      nuevo.Detalle = fmt::format("Actualizado el {:04}-{:02}-{:02} {:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                  t.tm_hour, t.tm_min);
      if (atras) nuevo.Detalle += fmt::format("{}{} a la {}", kVolvio, e.Instalada, actual);
      nuevo.Intento = e.Intento;
      nuevo.IntentoEn = e.IntentoEn;
      e = nuevo;
    } else {
      if (bitacora) bitacora->error("La actualización a la versión {} no quedó instalada: sigue la {}.", e.Intento, actual);
      e.Estado = "fallo";
      e.Detalle = fmt::format("La instalación de la versión {} no se completó; se vuelve a intentar en la próxima madrugada.", e.Intento);
    }
  } else if (e.Estado == "descargando") {
    // A download lives no longer than the program that ran it: this one was cut when the server
    // ended in the middle of it.
    if (bitacora) bitacora->aviso("La descarga de la versión {} quedó cortada: se vuelve a bajar en la próxima revisión.", e.Disponible);
    e.Estado = "fallo";
    e.Detalle = fmt::format("La descarga de la versión {} quedó cortada al detenerse el servidor; se vuelve a bajar en la próxima revisión.",
                            e.Disponible);
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(comun::rutaFS(descargas()), ec))
      if (f.path().extension() == ".parcial") (void)plataforma::borrar(comun::textoRuta(f.path()));
  }
  guardarEstado(e);  // Instalada always names the running version after a start
  return true;
}

bool Actualizador::vuelta(const comun::Cancelacion& senal, bool revisarYa) const {
  const bool pedido = tomarPedido();
  if (pedido || revisarYa) revisar(senal);
  auto e = leerEstado();
  // Up to date, nothing downloaded is needed: what the start could not delete goes now (on
  // Windows the installer that started this version still runs then, and holds its file).
  if (e.Estado == "al_dia") limpiarDescargas("");
  if (tocaInstalar(pedido, e)) instalarYa(e);
  else if (pedido && e.Estado == "al_dia" && bitacora) bitacora->escribir("Pidieron actualizar, pero ya tiene la versión más nueva.");
  return pedido || revisarYa;
}

int compararVersiones(const std::string& a, const std::string& b) {
  // Runs of digits compare as numbers, everything else as text, piece by piece.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool na = std::isdigit(static_cast<unsigned char>(a[i])), nb = std::isdigit(static_cast<unsigned char>(b[j]));
    std::size_t fi = i, fj = j;
    while (fi < a.size() && static_cast<bool>(std::isdigit(static_cast<unsigned char>(a[fi]))) == na) ++fi;
    while (fj < b.size() && static_cast<bool>(std::isdigit(static_cast<unsigned char>(b[fj]))) == nb) ++fj;
    std::string_view pa(a.data() + i, fi - i), pb(b.data() + j, fj - j);
    if (na && nb) {
      while (pa.size() > 1 && pa.front() == '0') pa.remove_prefix(1);
      while (pb.size() > 1 && pb.front() == '0') pb.remove_prefix(1);
      if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    }
    if (pa != pb) return pa < pb ? -1 : 1;
    i = fi;
    j = fj;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

namespace {

// The passes run on the blocking pool: a check may download for minutes, a backup dump the
// whole database.
struct AlArrancar {
  const Actualizador* a;
  bool primera;
  bool operator()() const { return a->alArrancar(primera); }
};
struct Vuelta {
  const Actualizador* a;
  comun::Cancelacion senal;
  bool revisarYa;
  bool operator()() const { return a->vuelta(senal, revisarYa); }
};

}  // namespace

boost::asio::awaitable<void> Actualizador::correr(comun::Cancelacion senal) const {
  const comun::Reloj& r = reloj ? *reloj : *comun::relojDelSistema();
  AlArrancar alArrancar_{this, true};  // named: see comun::aparte
  bool asentado = co_await comun::aparte(alArrancar_);
  auto proxima = r.ahora() + kPrimeraRevision;
  for (;;) {
    const bool sigue = co_await r.dormir(senal, kPaso);
    if (!sigue || senal.cancelada()) co_return;
    if (!asentado) {
      // An installation still runs: nothing is checked, downloaded or installed until its
      // outcome is settled (a check would overwrite the state it is to settle).
      AlArrancar otraVez{this, false};
      asentado = co_await comun::aparte(otraVez);
      continue;
    }
    Vuelta v{this, senal, r.ahora() > proxima};
    if (co_await comun::aparte(v)) proxima = r.ahora() + kEntreRevisiones;
  }
}

}  // namespace actualizar
