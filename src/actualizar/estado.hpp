#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "comun/bitacora.hpp"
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
};

/// Files a request to check and install now, "pedido_por" being `quien`.
comun::Resultado<void> pedirActualizacion(const std::string& quien, const rutas::Rutas& r);

/// The state, and whether the file was read and is valid JSON.
std::pair<EstadoActualizacion, bool> leerEstadoActualizacion(const rutas::Rutas& r);

/// The one-line summary that `estado` prints.
std::string resumenActualizacion(const rutas::Rutas& r);

}  // namespace actualizar
