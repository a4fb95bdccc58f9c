/*
 * Answers questions about the host with POSIX and Linux calls: the executable's path, random
 * bytes, host name, descriptor limit, usable processors and local time. Most functions stand alone
 * and keep nothing between calls. The exception is the descriptor limit, whose earlier value stays
 * in two variables of the `posix` namespace. The processor count joins the affinity mask with the
 * control group quota, which is worked out by matching this process's groups to the mounted
 * hierarchies.
 */
#include "plataforma/sistema.hpp"

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <sched.h>
#include <sys/random.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plataforma/posix/limites.hpp"

namespace plataforma {

bool esWindows() { return false; }

std::vector<std::string> argumentosDelPrograma(int argc, char** argv) {
  // Skips the program's own name; with argc 0 both ends of the range coincide and the list is
  // empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

comun::Resultado<std::string> rutaDelEjecutable() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return comun::falla(comun::errorDeSistema("leer", "/proc/self/exe", {errno, std::generic_category()}));
  buf[n] = '\0';
  // /proc/self/exe names the file itself; realpath resolves any link left in its folders.
  char real[PATH_MAX];
  // If the path no longer resolves, the link's text is returned as it was read.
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
    // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped.
    destino += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

std::string nombreDelEquipo() {
  // Zero filled and offered one byte short, so the name ends in a null even if it is cut.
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
  // Recorded only until a raise succeeds; a later call would otherwise store the raised limit as
  // the original.
  if (!posix::limiteCambiado) posix::limiteOriginal = l;
  rlimit nuevo = l;
  // No more than the kernel lets one process open (an infinite hard limit is refused above it).
  rlim_t tope = 1u << 20;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long long n = 0;
    if (std::fscanf(f, "%llu", &n) == 1 && n > 0) tope = static_cast<rlim_t>(n);
    std::fclose(f);
  }
  // Only the soft limit moves. A hard limit of 4096 under a ceiling of 1048576 gives 4096; an
  // infinite one gives 1048576.
  nuevo.rlim_cur = l.rlim_max == RLIM_INFINITY ? tope : std::min<rlim_t>(l.rlim_max, tope);
  if (nuevo.rlim_cur > l.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &nuevo) == 0) {
    posix::limiteCambiado = true;
    return static_cast<std::size_t>(nuevo.rlim_cur);
  }
  return static_cast<std::size_t>(l.rlim_cur == RLIM_INFINITY ? tope : l.rlim_cur);
}

namespace {

#if defined(__linux__)
// The CPU quota of the control groups this process is in, as whole processors rounded up:
// its own group's and every parent's (a slice's limit holds for what is inside it), the
// smallest; nothing when none sets one. Mount points from mountinfo, so that a container's or
// a hybrid layout's are found wherever they are.
std::optional<unsigned> cuotaDeCPU() {
  struct Montaje {
    std::string raiz, punto;
    bool v2;
  };
  std::vector<Montaje> montajes;
  {
    std::ifstream in("/proc/self/mountinfo");
    std::string linea;
    while (std::getline(in, linea)) {
      // "id padre mayor:menor raíz punto opciones [campos…] - tipo fuente superopciones"
      std::istringstream c(linea);
      std::string id, padre, dispositivo, raiz, punto, opciones, campo;
      c >> id >> padre >> dispositivo >> raiz >> punto >> opciones;
      // The number of optional fields varies, so the lone "-" is the only sure mark of where the
      // type begins.
      while (c >> campo && campo != "-") {
      }
      std::string tipo, fuente, super;
      c >> tipo >> fuente >> super;
      if (tipo == "cgroup2") montajes.push_back({raiz, punto, true});
      else if (tipo == "cgroup") {
        std::istringstream o(super);
        for (std::string x; std::getline(o, x, ',');)
          if (x == "cpu") montajes.push_back({raiz, punto, false});
      }
    }
  }
  std::optional<unsigned> menor;
  auto tomar = [&menor](long long cuota, long long periodo) {
    if (cuota <= 0 || periodo <= 0) return;
    // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2, and 50000 over 100000 gives 1.
    auto n = static_cast<unsigned>(std::max<long long>(1, (cuota + periodo - 1) / periodo));
    if (!menor || n < *menor) menor = n;
  };
  std::ifstream in("/proc/self/cgroup");
  std::string linea;
  while (std::getline(in, linea)) {
    // "id:controladores:ruta": v2 has id 0 and no controllers.
    auto a = linea.find(':'), b = linea.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controladores = linea.substr(a + 1, b - a - 1), ruta = linea.substr(b + 1);
    bool v1cpu = false;
    std::istringstream o(controladores);
    for (std::string x; std::getline(o, x, ',');) v1cpu = v1cpu || x == "cpu";
    const bool v2 = linea.compare(0, 2, "0:") == 0 && controladores.empty();
    if (!v1cpu && !v2) continue;
    for (const auto& m : montajes) {
      if (m.v2 != v2) continue;
      // The group's folder in this mount: its path below the mount's own root.
      if (ruta.compare(0, m.raiz.size(), m.raiz) != 0) continue;
      std::filesystem::path carpeta = m.punto;
      // With root "/" and group "/a/b", "a/b" is added to the mount point. relative_path drops a
      // leading slash, since appending an absolute path would replace the folder.
      carpeta /= std::filesystem::path(ruta.substr(m.raiz == "/" ? 1 : m.raiz.size())).relative_path();
      for (;;) {
        if (v2) {
          std::ifstream f(carpeta / "cpu.max");
          std::string cuota;
          long long periodo = 0;
          // The quota is read as text because it may be the word "max", meaning no limit. A file
          // that can't be read leaves this level out.
          if (f >> cuota >> periodo && cuota != "max") tomar(std::atoll(cuota.c_str()), periodo);
        } else {
          std::ifstream q(carpeta / "cpu.cfs_quota_us"), p(carpeta / "cpu.cfs_period_us");
          long long cuota = 0, periodo = 0;
          if (q >> cuota && p >> periodo) tomar(cuota, periodo);
        }
        // The climb ends after the mount point itself has been read.
        if (carpeta == m.punto || !carpeta.has_parent_path() || carpeta.parent_path() == carpeta) break;
        carpeta = carpeta.parent_path();
      }
    }
  }
  return menor;
}
#endif

}  // namespace

unsigned procesadoresUsables() {
  unsigned n = 0;
#if defined(__linux__)
  cpu_set_t permitidos;
  CPU_ZERO(&permitidos);
  if (::sched_getaffinity(0, sizeof permitidos, &permitidos) == 0) n = static_cast<unsigned>(CPU_COUNT(&permitidos));
#endif
  if (n == 0) n = std::thread::hardware_concurrency();
#if defined(__linux__)
  // A count still at 0 means unknown and must not win the minimum. With 8 processors allowed and a
  // quota of 3, the result is 3.
  if (auto cuota = cuotaDeCPU()) n = std::min(n == 0 ? *cuota : n, *cuota);
#endif
  return std::max(1u, n);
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

// Seconds east of UTC at that instant, daylight saving included: 3600 for UTC+1.
long desfaseUTC(std::time_t t) { return horaLocal(t).tm_gmtoff; }

std::string_view canalDeInstaladores() { return "/instaladores/linux/"; }
std::string_view extensionDeInstalador() { return ".deb"; }

}  // namespace plataforma
