#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "comun/cancelacion.hpp"
#include "comun/error.hpp"

namespace actualizar {

/// The HTTP client for the cloud: one time-out for each request, from connecting until the whole
/// body has been read, and the authorities it trusts.
struct ClienteNube {
  std::chrono::steady_clock::duration limite = std::chrono::minutes(30);
  /// A transfer slower than `bytesPorSegundo` for `lento` on end is cut: a cloud that drips
  /// never holds the updater (and a request filed meanwhile) for the whole limit.
  long bytesPorSegundo = 1024;
  std::chrono::seconds lento = std::chrono::seconds(60);
  /// A PEM file of authorities to trust instead of the system's (the tests' own cloud); empty:
  /// the system's.
  std::string autoridades;
};

/// One GET with `c`'s settings, bound to `senal` (a stop ends it within a second): the status
/// line's code and reason, and the body handed to `recibir` as it arrives, until it returns false
/// (the rest is then not read, and that is no error). `sinCache` adds "Cache-Control: no-cache".
/// Redirects are followed (up to 10): what arrives is judged by the signed manifest, never by
/// where it came from. Errors of the transfer (no connection, time-out, the stop) come back.
struct Contestacion {
  long codigo = 0;
  std::string razon;
};
comun::Resultado<Contestacion> pedirNube(const ClienteNube& c, const comun::Cancelacion& senal, const std::string& url,
                                         bool sinCache, const std::function<bool(std::string_view)>& recibir);

/// "la nube contestó 404 Not Found".
std::string nubeContesto(const Contestacion& c);

}  // namespace actualizar
