#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "actualizar/manifiesto.hpp"
#include "actualizar/revisar.hpp"
#include "comun/bitacora.hpp"
#include "comun/cancelacion.hpp"
#include "comun/reloj.hpp"
#include "comun/error.hpp"
#include "rutas/rutas.hpp"

namespace actualizar {

/// What the updater knows, as actualizacion.json keeps it.
struct EstadoActualizacion {
  std::string Instalada;
  std::string Disponible;
  std::string Estado;
  std::string Detalle;
  std::string RevisadoEn;
  std::string SeInstala;
  std::string Archivo;
  std::string Sha256;
  std::string Intento;
  std::string IntentoEn;
};

/// The state file and the request file, both in the storage folder "app".
std::string archivoEstado(const rutas::Rutas& r);
std::string archivoPedido(const rutas::Rutas& r);

/// A point in time as the update files write it: RFC 3339 to the second with the local offset
/// ("Z" for a zero offset).
std::string textoRFC3339(std::chrono::system_clock::time_point t);

/// The updater's record. Only what the state and requests need is here; the cloud check and the
/// installation add their own members.
struct Actualizador {
  rutas::Rutas rutas;
  std::string actual;
  std::function<std::chrono::system_clock::time_point()> ahora = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<comun::Bitacora> bitacora;

  /// The saved state; a missing, unreadable or damaged file gives an empty state.
  EstadoActualizacion leerEstado() const;
  /// Sets `Instalada` to the running version and saves; a failed write is logged, never returned.
  EstadoActualizacion guardarEstado(EstadoActualizacion e) const;
  /// Whether a request was waiting; it is taken (deleted) and logged.
  bool tomarPedido() const;

  /// The cloud's base address without trailing "/"; empty when the branch is not linked. Unset:
  /// POS_NUBE_URL of the installation's .env, read at each call.
  std::function<std::string()> nube;
  /// The HTTP client's settings for every request to the cloud.
  ClienteNube cliente;
  /// The signed manifest's check. Unset: actualizar::Verificar with the built-in key.
  std::function<actualizar::Resultado(std::string_view manifiesto, std::string_view firma)> verificar;

  /// One check with the cloud: up to date, or the new installer downloaded, verified and ready.
  /// Its outcome is in the state file and the log.
  void revisar(const comun::Cancelacion& senal) const;
  /// The published manifest, its signature verified.
  comun::Resultado<actualizar::Manifiesto> manifiesto(const comun::Cancelacion& senal, const std::string& base) const;
  /// The same with the exact bytes that were verified, to keep beside the download.
  struct Firmado {
    actualizar::Manifiesto m;
    std::string texto, firma;
  };
  comun::Resultado<Firmado> manifiestoFirmado(const comun::Cancelacion& senal, const std::string& base) const;
  /// What may be installed: the signed manifest kept in the downloads folder verified again, the
  /// state agreeing with it (version, file, digest), and the file of the manifest's name in the
  /// downloads folder with its size and digest (a file that differs is deleted). The state is a
  /// record: it never names what is installed.
  comun::Resultado<actualizar::Manifiesto> descargaVerificada(const EstadoActualizacion& e) const;
  /// A manifest's bytes and its signature checked with `verificar` (unset: the built-in key).
  actualizar::Resultado comprobar(std::string_view manifiesto, std::string_view firma) const;
  /// A body of at most `limite` bytes (a longer one is cut, never held whole), with "no-cache".
  comun::Resultado<std::string> traer(const comun::Cancelacion& senal, const std::string& url, std::size_t limite) const;
  /// The installer streamed to `destino`.parcial (0600) through SHA-256 in one pass, renamed to
  /// `destino` only when its size and digest are the manifest's; nothing is left otherwise.
  comun::Resultado<void> bajar(const comun::Cancelacion& senal, const std::string& url, const std::string& destino,
                               const actualizar::Manifiesto& m) const;
  /// Starts a downloaded installer, detached from the server: what tells the running
  /// installation later (plataforma::correrInstalador).
  std::function<comun::Resultado<std::string>(const std::string& ruta)> instalador;
  /// Whether the installation that `instalador` told is still running. Unset: the system's
  /// answer (plataforma::instalacionEnCurso).
  std::function<bool(const std::string& identidad)> enCurso;
  /// A backup of the database before an installation (keeping the 14 newest).
  std::function<comun::Resultado<void>()> respaldar;
  /// Makes (true) or removes (false) the rescue that brings the service back.
  std::function<comun::Resultado<void>(bool)> rescate;
  /// The loop's clock, for its passes and its waits (a test moves time by hand); null: the system's.
  comun::RelojPtr reloj;

  /// The updater's loop: settles an installation at start, then a pass a minute, a check with
  /// the cloud 120 s after start and every 30 minutes, until `senal`.
  boost::asio::awaitable<void> correr(comun::Cancelacion senal) const;
  /// One pass: a request taken, a check when due, an installation when it is time. Whether the
  /// cloud was asked or a request taken.
  bool vuelta(const comun::Cancelacion& senal, bool revisarYa) const;
  /// Whether to install the ready version now: asked to, or in the 03:30–04:30 window, never the
  /// same version within 6 hours of its last attempt.
  bool tocaInstalar(bool pedido, const EstadoActualizacion& e) const;
  /// Digest again, backup, rescue, "instalando" saved, then the installer started.
  void instalarYa(EstadoActualizacion e) const;
  /// After a start: the rescue removed and the outcome of an installation recorded. While the
  /// installation that an older version started still runs (the service was restarted in the
  /// middle of it), the rescue and the state are left alone and the answer is false: the loop
  /// asks again at each pass, and settles once it has ended. True when nothing is left to settle.
  bool alArrancar(bool primera = true) const;

  /// The downloads folder, datos/actualizaciones.
  std::string descargas() const;
  /// Deletes everything in the downloads folder but `guardar` (a file name; empty: nothing kept)
  /// and, with it, its signed manifest and the record of an installation that runs.
  void limpiarDescargas(const std::string& guardar) const;
};

/// The downloads folder of an installation, datos/actualizaciones.
std::string carpetaDescargas(const rutas::Rutas& r);
/// The most of a manifest and of its signature that is ever read, from the cloud or from disk.
inline constexpr std::size_t kLimiteManifiesto = 65536;
inline constexpr std::size_t kLimiteFirma = 4096;

/// The files kept beside a ready installer in the downloads folder: the manifest and its
/// signature as the cloud served them, and what tells the installation once it runs.
inline constexpr const char* kManifiestoGuardado = "version.json";
inline constexpr const char* kFirmaGuardada = "version.json.firma";
inline constexpr const char* kInstalacionEnCurso = "instalacion-en-curso";

/// Whether the file exists with the manifest's size and digest.
bool archivoCompleto(const std::string& ruta, const actualizar::Manifiesto& m);
/// The file's SHA-256 in lower-case hexadecimal; empty when it cannot be opened or read to its end.
std::string huellaDe(const std::string& ruta);

/// -1, 0 or 1 as version `a` is older than, the same as or newer than `b`: runs of digits compare
/// as numbers ("1.10" is newer than "1.9"), the rest as text.
int compararVersiones(const std::string& a, const std::string& b);

/// What follows "Actualizado el <date>" in the state's note when the version went back.
inline constexpr const char* kVolvio = ": volvió de la versión ";

/// Files a request to check and install now, "pedido_por" being `quien`.
comun::Resultado<void> pedirActualizacion(const std::string& quien, const rutas::Rutas& r);

/// The state, and whether the file was read and is valid JSON.
std::pair<EstadoActualizacion, bool> leerEstadoActualizacion(const rutas::Rutas& r);

/// The one-line summary that `estado` prints.
std::string resumenActualizacion(const rutas::Rutas& r);

}  // namespace actualizar
