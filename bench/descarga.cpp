// One download of an installer as the updater makes it (streamed to a .parcial file through
// SHA-256, checked, renamed): prints its seconds and the process's peak resident memory.
//   bench_descarga <url> <destino> <tamaño> <sha256>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "actualizar/estado.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "uso: bench_descarga <url> <destino> <tamaño> <sha256>\n");
    return 2;
  }
  actualizar::Actualizador a;
  actualizar::Manifiesto m;
  m.Tamano = std::stoll(argv[3]);
  m.Sha256 = argv[4];
  const auto inicio = std::chrono::steady_clock::now();
  auto hecho = a.bajar(comun::Cancelacion(), argv[1], argv[2], m);
  const std::chrono::duration<double> s = std::chrono::steady_clock::now() - inicio;
  if (!hecho) {
    std::fprintf(stderr, "%s\n", hecho.error().mensaje().c_str());
    return 1;
  }
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  std::printf("%.4f %ld\n", s.count(), uso.ru_maxrss);
  return 0;
}
