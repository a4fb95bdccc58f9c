#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

/// One request as the access log records it. `version` 0: no request line was read (a
/// connection refused before it, a header that never ended).
struct Acceso {
  std::string_view ip;
  std::chrono::system_clock::time_point cuando;
  std::string_view metodo, destino;
  unsigned version = 0;  ///< 10 or 11
  unsigned estado = 0;
  std::uint64_t bytes = 0;  ///< of the body sent
  std::string_view referer, agente;
  std::chrono::steady_clock::duration tiempo{};
};

/// The line in nginx's "combined" format, which administrators' tools read, followed by the
/// time taken in seconds (nginx's $request_time), with a line break:
///   192.168.1.20 - - [03/Jan/2027:10:15:02 -0600] "GET /api/x HTTP/1.1" 200 512 "-" "Mozilla/5.0" 0.004
/// Quotes, backslashes and control bytes in what the client sent are written as \xHH, as nginx
/// does, so that a line can never be forged or split by a request.
std::string lineaDeAcceso(const Acceso& a);

}  // namespace web
