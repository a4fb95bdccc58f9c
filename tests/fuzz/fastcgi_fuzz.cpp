// A worker's answer as it may come: cut into records, STDOUT read as a CGI response.
#include <cstdint>
#include <string>

#include "web/fastcgi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  std::string_view bytes(reinterpret_cast<const char*>(datos), n);
  web::fastcgi::Lector lector;
  web::fastcgi::RespuestaCGI respuesta;
  std::string cuerpo;
  // In pieces of varying size, as reads deliver them.
  for (std::size_t i = 0, paso = 1; i < bytes.size(); i += paso, paso = paso * 3 % 17 + 1) {
    lector.agregar(bytes.substr(i, paso));
    for (;;) {
      auto r = lector.siguiente();
      if (!r || !*r) break;
      if ((*r)->tipo == 6 && !respuesta.agregar((*r)->contenido, cuerpo)) return 0;
    }
    if (!lector.siguiente()) return 0;
  }
  (void)respuesta.estado();
  return 0;
}
