#include "plataforma/sistema.hpp"

#include <csignal>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/random.h>
#include <unistd.h>

namespace plataforma {

bool esWindows() { return false; }

std::vector<std::string> argumentosDelPrograma(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

comun::Resultado<std::string> rutaDelEjecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return comun::falla(comun::errorDeSistema("leer", "/proc/self/exe", {errno, std::generic_category()}));
  buf[n] = '\0';
  // /proc/self/exe names the file itself; realpath resolves any link left in its folders.
  char real[PATH_MAX];
  if (::realpath(buf, real) == nullptr) return std::string(buf, static_cast<std::size_t>(n));
  return std::string(real);
}

comun::Resultado<void> bytesAlAzar(unsigned char* destino, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::getrandom(destino, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return comun::falla(comun::Error("la fuente de azar del sistema falló", {errno, std::generic_category()}));
    }
    destino += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

std::string nombreDelEquipo() {
  char nombre[256] = {};
  if (::gethostname(nombre, sizeof nombre - 1) != 0) return {};
  return nombre;
}

void ignorarTuberiasRotas() { ::signal(SIGPIPE, SIG_IGN); }

void sinHerencia(std::uintptr_t) {}

}  // namespace plataforma
