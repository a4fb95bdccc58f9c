#include "plataforma/php.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "comun/escritor.hpp"
#include "comun/texto.hpp"
#include "plataforma/posix/usuarios.hpp"
#include "plataforma/proceso.hpp"

namespace plataforma {

namespace {

constexpr const char* kUsuario = "puntodeventa";

comun::Error fallo(const std::string& ruta, int e) {
  return comun::Error(fmt::format("no se pudo dar acceso a PHP: {} {}", comun::textoDeSistema({e, std::generic_category()}), ruta));
}

// A descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives the user a folder already open (never through a link) and everything below it. Each
// entry is opened without following links and judged by what the descriptor is, so a name that
// the user swaps for a link or a hard link meanwhile is never followed: its owner cannot make
// this walk give it what is not below `storage`.
comun::Resultado<void> entregar(int carpeta, const std::string& ruta, const UsuarioDelSistema& u, int hondura) {
  if (::fchown(carpeta, u.uid, u.gid) != 0 || ::fchmod(carpeta, 0700) != 0) return tl::unexpected(fallo(ruta, errno));
  if (hondura > 64) return {};
  int copia = ::dup(carpeta);
  if (copia < 0) return tl::unexpected(fallo(ruta, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(copia), ::closedir);
  if (!d) {
    ::close(copia);
    return tl::unexpected(fallo(ruta, errno));
  }
  for (dirent* e; (e = ::readdir(d.get())) != nullptr;) {
    const std::string nombre = e->d_name;
    if (nombre == "." || nombre == "..") continue;
    struct stat st {};
    if (::fstatat(carpeta, nombre.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links, sockets, pipes stay as they are
    Fd f{::openat(carpeta, nombre.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0) continue;
    const std::string hijo = ruta + "/" + nombre;
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = entregar(f.fd, hijo, u, hondura + 1); !ok) return ok;
    } else if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      if (::fchown(f.fd, u.uid, u.gid) != 0 || ::fchmod(f.fd, 0600) != 0) return tl::unexpected(fallo(hijo, errno));
    }
  }
  return {};
}

// Whether the user can write `ruta`: `test` run as that user.
comun::Resultado<void> puedeEscribir(const std::string& ruta) {
  Comando c{"/usr/bin/test", {"-w", ruta}, "/", {}, 0};
  c.usuario = kUsuario;
  auto fin = ejecutar(c, nullptr, nullptr, std::chrono::seconds(30));
  if (!fin) return comun::falla(fin.error());
  if (!fin->bien())
    return comun::falla(fmt::format("el usuario «{}» de PHP no puede escribir {}: revisa que pueda pasar por las carpetas de encima",
                                    kUsuario, ruta));
  return {};
}

}  // namespace

std::string usuarioDePHP() { return ::geteuid() == 0 ? kUsuario : std::string(); }

comun::Resultado<void> crearUsuarioDePHP() {
  if (usuarioDePHP().empty()) return {};
  // Two programs may make it at once (an instalar beside a starting server): the one that finds
  // the user databases locked tries again, and a user made by the other one is as good.
  std::string motivo;
  for (int intento = 0; intento < 20; ++intento) {
    if (usuarioDelSistema(kUsuario)) return {};
    auto salida = std::make_shared<comun::Memoria>();
    Comando c{"useradd",
              {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
               "--comment", "Punto de venta (PHP)", kUsuario},
              "/",
              {"LC_ALL=C"},
              0};
    auto fin = ejecutar(c, salida, salida, std::chrono::minutes(1));
    if (!fin) return comun::falla(fin.error().envolver(fmt::format("no se pudo crear el usuario «{}» de PHP", kUsuario)));
    if (fin->bien() || usuarioDelSistema(kUsuario)) return {};
    motivo = fmt::format("useradd: {} {}", fin->texto(), comun::recortar(salida->texto()));
    constexpr int kBloqueado = 10;  // useradd's "cannot lock /etc/passwd"
    if (fin->codigo != kBloqueado) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return comun::falla(fmt::format("no se pudo crear el usuario «{}» de PHP: {}", kUsuario, motivo));
}

comun::Resultado<void> darAccesoAPHP(const std::string& datos, const std::string& env, const std::string& storage) {
  if (usuarioDePHP().empty()) return {};
  auto u = usuarioDelSistema(kUsuario);
  if (!u) return comun::falla(u.error().envolver("PHP no puede correr sin su usuario (ejecuta «moskela instalar»)"));
  Fd d{::open(datos.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd < 0 || ::fchown(d.fd, 0, u->gid) != 0 || ::fchmod(d.fd, 0710) != 0) return tl::unexpected(fallo(datos, errno));
  if (Fd e{::open(env.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)}; e.fd >= 0) {
    struct stat st {};
    if (::fstat(e.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
        (::fchown(e.fd, u->uid, u->gid) != 0 || ::fchmod(e.fd, 0600) != 0))
      return tl::unexpected(fallo(env, errno));
  } else if (errno != ENOENT) {
    return tl::unexpected(fallo(env, errno));
  }
  if (::mkdir(storage.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(fallo(storage, errno));
  Fd s{::open(storage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (s.fd < 0) return tl::unexpected(fallo(storage, errno));
  if (auto ok = entregar(s.fd, storage, *u, 0); !ok) return ok;
  if (auto ok = puedeEscribir(storage); !ok) return ok;
  if (::access(env.c_str(), F_OK) == 0)
    if (auto ok = puedeEscribir(env); !ok) return ok;
  return {};
}

}  // namespace plataforma
