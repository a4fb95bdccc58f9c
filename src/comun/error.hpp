#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace comun {

/// An error is a value carrying the Spanish message a user reads. Context goes in front:
/// `envolver("contexto")` gives "contexto: mensaje".
class Error {
 public:
  Error() = default;
  explicit Error(std::string mensaje, std::error_code codigo = {})
      : mensaje_(std::move(mensaje)), codigo_(codigo) {}

  const std::string& mensaje() const { return mensaje_; }
  /// The system error behind it, when there is one (to tell "no such file" from other failures).
  std::error_code codigo() const { return codigo_; }

  Error envolver(std::string_view contexto) const {
    return Error(std::string(contexto) + ": " + mensaje_, codigo_);
  }

 private:
  std::string mensaje_;
  std::error_code codigo_;
};

template <class T>
using Resultado = tl::expected<T, Error>;

inline tl::unexpected<Error> falla(std::string mensaje, std::error_code codigo = {}) {
  return tl::unexpected<Error>(Error(std::move(mensaje), codigo));
}
inline tl::unexpected<Error> falla(Error e) { return tl::unexpected<Error>(std::move(e)); }

/// The Spanish text of a system error (the C library's own texts are English).
std::string textoDeSistema(std::error_code codigo);

/// "<operacion> <ruta>: <texto del sistema>", the usual form of a failed file operation.
Error errorDeSistema(std::string_view operacion, std::string_view ruta, std::error_code codigo);

/// The message of an absent or present error, as the "%v" placeholder prints it.
inline std::string textoDe(const Error* e) { return e ? e->mensaje() : std::string("<nil>"); }

}  // namespace comun
