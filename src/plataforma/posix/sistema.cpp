#include "plataforma/sistema.hpp"

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <sys/random.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "plataforma/posix/limites.hpp"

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

namespace posix {
rlimit limiteOriginal{RLIM_INFINITY, RLIM_INFINITY};
bool limiteCambiado = false;
}  // namespace posix

std::size_t subirLimiteDeDescriptores() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) return 1024;
  if (!posix::limiteCambiado) posix::limiteOriginal = l;
  rlimit nuevo = l;
  // No more than the kernel lets one process open (an infinite hard limit is refused above it).
  rlim_t tope = 1u << 20;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1 && n > 0) tope = static_cast<rlim_t>(n);
    std::fclose(f);
  }
  nuevo.rlim_cur = l.rlim_max == RLIM_INFINITY ? tope : std::min<rlim_t>(l.rlim_max, tope);
  if (nuevo.rlim_cur > l.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &nuevo) == 0) {
    posix::limiteCambiado = true;
    return static_cast<std::size_t>(nuevo.rlim_cur);
  }
  return static_cast<std::size_t>(l.rlim_cur == RLIM_INFINITY ? tope : l.rlim_cur);
}

void devolverMemoriaLibre() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::tm horaLocal(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

long desfaseUTC(std::time_t t) { return horaLocal(t).tm_gmtoff; }

std::string_view canalDeInstaladores() { return "/instaladores/linux/"; }
std::string_view extensionDeInstalador() { return ".deb"; }

}  // namespace plataforma
