#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/error.hpp"

/// The FastCGI protocol as a web server speaks it to one Responder, with no I/O of its own:
/// encoders produce the bytes to send, decoders take the bytes received in pieces of any size.
namespace web::fastcgi {

enum Tipo : std::uint8_t {
  kBeginRequest = 1,
  kAbortRequest = 2,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
};

/// Largest content of one record.
inline constexpr std::size_t kMaxContenido = 65535;

/// BEGIN_REQUEST for the Responder role. `mantener`: the application leaves the connection
/// open after its answer, for the next request; else it closes it.
std::string inicio(std::uint16_t id, bool mantener = false);
/// Sets that flag in the BEGIN_REQUEST record that starts `registros`.
void mantener(std::string& registros, bool si);

/// The parameters as PARAMS records, each holding whole pairs (as php-cgi reads them), closed
/// by an empty PARAMS; nothing when a pair is larger than a record can hold.
std::optional<std::string> parametros(std::uint16_t id, const std::vector<std::pair<std::string, std::string>>& pares);

/// A piece of the request body as STDIN records; an empty piece is the end of the body.
std::string entrada(std::uint16_t id, std::string_view datos);

struct Registro {
  std::uint8_t tipo = 0;
  std::uint16_t id = 0;
  std::string contenido;
};

/// Cuts the received byte stream into records.
class Lector {
 public:
  void agregar(std::string_view bytes);
  /// The next whole record, nothing while one is incomplete, or an error when the stream is not
  /// FastCGI (a version other than 1).
  comun::Resultado<std::optional<Registro>> siguiente();
  /// Bytes received but not yet part of a whole record.
  std::size_t pendientes() const { return buf_.size() - inicio_; }

 private:
  std::string buf_;
  std::size_t inicio_ = 0;
};

/// Reads the application's answer (its STDOUT stream) as a CGI response: header lines up to an
/// empty line, then the body passed on as it comes.
class RespuestaCGI {
 public:
  /// Feeds a piece of STDOUT; the body bytes it carries are appended to `cuerpo`. An error when
  /// the header is malformed or larger than 1 MiB.
  comun::Resultado<void> agregar(std::string_view datos, std::string& cuerpo);

  bool cabeceraCompleta() const { return completa_; }
  /// From "Status:", else 302 with "Location:", else 200.
  int estado() const { return estado_; }
  /// Headers other than Status, in their order.
  const std::vector<std::pair<std::string, std::string>>& cabeceras() const { return cabeceras_; }

 private:
  comun::Resultado<void> linea(std::string_view l);
  std::string pendiente_;
  std::size_t enCabecera_ = 0;  // bytes received before the header's end
  bool completa_ = false;
  bool conStatus_ = false;
  int estado_ = 200;
  std::vector<std::pair<std::string, std::string>> cabeceras_;
};

}  // namespace web::fastcgi
