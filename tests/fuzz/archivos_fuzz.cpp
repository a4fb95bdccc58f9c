// The files the program reads back: servidor.json, secretos.json and the update state. The
// first byte chooses the reader; the rest is the file.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "actualizar/estado.hpp"
#include "rutas/configuracion.hpp"

namespace {

// Lives in /dev/shm under a name that carries the pid, so processes fuzzing at the same time do
// not overwrite each other's files.
struct Carpeta {
  std::filesystem::path p = std::filesystem::path("/dev/shm") / ("moskela-fuzz-" + std::to_string(::getpid()));
  Carpeta() { std::filesystem::create_directories(p / "datos" / "storage" / "app"); }
  ~Carpeta() {
    // With an error code, a failed removal is not thrown; an exception leaving a destructor would
    // end the process.
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  static Carpeta carpeta;
  // Without a first byte there is no reader to choose, and n - 1 below would wrap around.
  if (n == 0) return 0;
  const std::string contenido(reinterpret_cast<const char*>(datos) + 1, n - 1);
  rutas::Rutas r = rutas::nuevasRutas(carpeta.p.string(), rutas::Configuracion{});
  std::string destino;
  // The remainder gives every byte value a reader: 7 % 3 is 1, the secrets.
  switch (datos[0] % 3) {
    case 0: destino = r.Config; break;
    case 1: destino = r.Secretos; break;
    default: destino = actualizar::archivoEstado(r); break;
  }
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the reader opens the file.
  std::ofstream(destino, std::ios::binary | std::ios::trunc) << contenido;
  switch (datos[0] % 3) {
    case 0:
      // A file that is accepted is also turned back into JSON, so the writing side runs on what
      // was read.
      if (auto c = rutas::leerConfiguracion(destino)) (void)rutas::jsonDe(*c).dump();
      break;
    case 1:
      if (auto s = rutas::leerSecretos(destino)) (void)rutas::jsonDe(*s).dump();
      break;
    default:
      (void)actualizar::leerEstadoActualizacion(r);
      (void)actualizar::resumenActualizacion(r);
      break;
  }
  return 0;
}
