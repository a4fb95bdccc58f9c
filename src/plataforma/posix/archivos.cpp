/*
 * Reads, replaces, appends to and deletes files through POSIX calls, and opens files from inside a
 * folder to be read or sent to a socket. `escribirArchivo` goes through a temporary file and a
 * rename, while `abrirParaAgregar` and the standard streams hand out `ArchivoPosix` writers. For
 * the folder part, `CarpetaAbierta` holds the folder's descriptor, `abrirArchivo` resolves a
 * relative path under it, and the `ArchivoLeido` it returns is read by offset. Errors are built
 * from errno, so it is captured before any cleanup call can change it.
 */
#include "plataforma/archivos.hpp"
#include "plataforma/llamadas.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "plataforma/sistema.hpp"

namespace plataforma {

namespace {

std::error_code errnoActual() { return {errno, std::generic_category()}; }

// Writer over a descriptor. With `propio` false the destructor leaves the descriptor open, as
// descriptors 1 and 2 need because the rest of the process goes on using them.
class ArchivoPosix final : public comun::Escritor {
 public:
  explicit ArchivoPosix(int fd, bool propio = true) : fd_(fd), propio_(propio) {}
  ~ArchivoPosix() override {
    if (propio_) ::close(fd_);
  }
  void escribir(std::string_view t) override { (void)escribirTodo(t); }
  bool escribirTodo(std::string_view t) override {
    // One write per message: with O_APPEND the kernel keeps each write whole.
    const std::string_view todo = t;
    while (!t.empty()) {
      ssize_t n = ::write(fd_, t.data(), t.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // `t` has lost what was already written, so the difference in sizes is the count of bytes
        // that reached the file.
        deshacerParte(todo, todo.size() - t.size());
        return false;
      }
      t.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  std::optional<comun::ManejadorNativo> nativo() const override { return fd_; }

 private:
  // A write cut short (a full disk) leaves part of a line, to which the next one would be
  // glued: the file goes back to the end of its last whole line, unless something else has
  // written after it meanwhile.
  void deshacerParte(std::string_view todo, std::size_t escritos) {
    if (escritos == 0) return;
    // The calls below may overwrite errno, and whoever called `escribirTodo` should still see why
    // the write failed.
    const int guardado = errno;
    struct stat st {};
    // After an append the offset stands at the end of what this descriptor wrote. If the file's
    // size is still that offset, nothing was added behind it and cutting the tail removes only our
    // own bytes.
    const off_t fin = ::lseek(fd_, 0, SEEK_CUR);
    if (fin >= static_cast<off_t>(escritos) && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == fin) {
      // For example, of "ab\ncd\n" only 5 bytes got written: the last newline is at 2, so 3 bytes
      // are whole lines and the 2 of "cd" are cut. Without a newline, everything written is cut.
      const auto linea = todo.substr(0, escritos).rfind('\n');
      const std::size_t enteros = linea == std::string_view::npos ? 0 : linea + 1;
      // Nothing more to do if even that fails: the line is counted as lost all the same.
      if (enteros < escritos && ::ftruncate(fd_, fin - static_cast<off_t>(escritos - enteros)) != 0) errno = guardado;
    }
    errno = guardado;
  }

  int fd_;
  bool propio_;
};

// The same loop without the undoing: on failure the bytes already written stay, and errno tells
// the reason.
bool escribirTodo(int fd, std::string_view t) {
  while (!t.empty()) {
    ssize_t n = ::write(fd, t.data(), t.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    t.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Reads until `read` gives 0 instead of asking for the size first, so a file that grows meanwhile,
// or one that reports no size, is still read to its end.
comun::Resultado<std::string> leerArchivo(const std::string& ruta) {
  int fd = ::open(ruta.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return comun::falla(comun::errorDeSistema("abrir", ruta, errnoActual()));
  std::string datos;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = errnoActual();
      ::close(fd);
      return comun::falla(comun::errorDeSistema("leer", ruta, e));
    }
    if (n == 0) break;
    datos.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return datos;
}

// Replaces the file as a whole: whoever opens `ruta` finds the old content or the new, never a
// half. On failure the temporary file is removed and the old content stays.
comun::Resultado<void> escribirArchivo(const std::string& ruta, std::string_view bytes, int modo) {
  std::filesystem::path destino(ruta);
  // The temporary file lives in the target's own folder because a rename cannot cross file
  // systems.
  std::string carpeta = destino.parent_path().empty() ? "." : destino.parent_path().string();
  // "datos/app.env" gives "datos/.app.env.XXXXXX"; `mkostemp` writes the final name over the X's
  // in this same string, which later steps use.
  std::string plantilla = (std::filesystem::path(carpeta) / ("." + destino.filename().string() + ".XXXXXX")).string();
  int fd = -1;
  if (int e = fallaDe(Llamada::crearTemporal)) errno = e;
  else fd = ::mkostemp(plantilla.data(), O_CLOEXEC);
  if (fd < 0) return comun::falla(comun::errorDeSistema("crear", ruta, errnoActual()));
  // Only for failures while `fd` is open. The error is taken first, since `close` and `unlink` may
  // change errno.
  auto deshacer = [&](std::string_view op) {
    auto e = errnoActual();
    ::close(fd);
    ::unlink(plantilla.c_str());
    return comun::falla(comun::errorDeSistema(op, ruta, e));
  };
  // `mkostemp` creates the file as 0600; `fchmod` sets the exact mode, which the umask does not
  // reduce.
  if (::fchmod(fd, static_cast<mode_t>(modo)) != 0) return deshacer("permisos de");
  if (!escribirTodo(fd, bytes)) return deshacer("escribir");
  // The content must be on disk before the rename; otherwise a power cut could leave the new name
  // pointing at missing data.
  if (::fsync(fd) != 0) return deshacer("guardar en disco");
  // `close` can still report a write error. It does not go through `deshacer`, which would close
  // the descriptor a second time.
  if (::close(fd) != 0) {
    auto e = errnoActual();
    ::unlink(plantilla.c_str());
    return comun::falla(comun::errorDeSistema("escribir", ruta, e));
  }
  // An armed failure short-circuits the condition, so the real rename is not made.
  if (int inyectada = fallaDe(Llamada::renombrar); inyectada || ::rename(plantilla.c_str(), ruta.c_str()) != 0) {
    if (inyectada) errno = inyectada;
    auto e = errnoActual();
    ::unlink(plantilla.c_str());
    return comun::falla(comun::errorDeSistema("renombrar", ruta, e));
  }
  // The rename becomes durable once the folder is synced. The new content is already in place by
  // now, so a failure here is not reported.
  int dir = ::open(carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

comun::Resultado<std::unique_ptr<ArchivoNuevo>> ArchivoNuevo::crear(const std::string& ruta, int modo) {
  int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(modo));
  if (fd < 0) return comun::falla(comun::errorDeSistema("crear", ruta, errnoActual()));
  return std::unique_ptr<ArchivoNuevo>(new ArchivoNuevo(ruta, fd));
}

// Without a call to `cerrar`, the file is closed with no sync and no error reported.
ArchivoNuevo::~ArchivoNuevo() {
  if (abierto_) ::close(static_cast<int>(h_));
}

comun::Resultado<void> ArchivoNuevo::escribir(std::string_view bytes) {
  if (!escribirTodo(static_cast<int>(h_), bytes)) return comun::falla(comun::errorDeSistema("escribir", ruta_, errnoActual()));
  return {};
}

comun::Resultado<void> ArchivoNuevo::cerrar() {
  if (!abierto_) return {};
  // Cleared before closing so that the destructor does not close the number again; by then it
  // could belong to another file.
  abierto_ = false;
  int fd = static_cast<int>(h_);
  if (::fsync(fd) != 0) {
    auto e = errnoActual();
    ::close(fd);
    return comun::falla(comun::errorDeSistema("guardar en disco", ruta_, e));
  }
  if (::close(fd) != 0) return comun::falla(comun::errorDeSistema("cerrar", ruta_, errnoActual()));
  return {};
}

comun::Resultado<void> renombrar(const std::string& de, const std::string& a) {
  if (int inyectada = fallaDe(Llamada::renombrar); inyectada || ::rename(de.c_str(), a.c_str()) != 0) {
    if (inyectada) errno = inyectada;
    return comun::falla(comun::errorDeSistema("renombrar", de, errnoActual()));
  }
  // The new name is on disk only once its folder is.
  std::string carpeta = std::filesystem::path(a).parent_path().string();
  int dir = ::open(carpeta.empty() ? "." : carpeta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// A file that does not exist counts as deleted.
comun::Resultado<void> borrar(const std::string& ruta) {
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT)
    return comun::falla(comun::errorDeSistema("borrar", ruta, errnoActual()));
  return {};
}

// Makes each prefix in turn: for "/a/b", "/", "/a" and "/a/b". New folders are private to their
// owner; existing ones keep their mode.
comun::Resultado<void> crearCarpetas(const std::string& ruta) {
  std::filesystem::path p(ruta);
  std::filesystem::path actual;
  for (const auto& parte : p) {
    actual /= parte;
    if (::mkdir(actual.c_str(), 0700) != 0 && errno != EEXIST)
      return comun::falla(comun::errorDeSistema("crear la carpeta", actual.string(), errnoActual()));
  }
  // EEXIST is also what `mkdir` says when a plain file has that name, so the final path is checked
  // to be a folder.
  struct stat st {};
  if (::stat(ruta.c_str(), &st) != 0)
    return comun::falla(comun::errorDeSistema("crear la carpeta", ruta, errnoActual()));
  if (!S_ISDIR(st.st_mode))
    return comun::falla(comun::errorDeSistema("crear la carpeta", ruta, std::make_error_code(std::errc::not_a_directory)));
  return {};
}

comun::Resultado<comun::EscritorPtr> abrirParaAgregar(const std::string& ruta) {
  int fd = ::open(ruta.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return comun::falla(comun::errorDeSistema("abrir", ruta, errnoActual()));
  return std::make_shared<ArchivoPosix>(fd);
}

// One shared writer, opened at the first call. If the device cannot be opened, `Descarte` takes
// its place, so the pointer is never null.
comun::EscritorPtr escritorNulo() {
  static comun::EscritorPtr nulo = [] {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd < 0 ? comun::EscritorPtr(std::make_shared<comun::Descarte>())
                  : comun::EscritorPtr(std::make_shared<ArchivoPosix>(fd));
  }();
  return nulo;
}

comun::EscritorPtr salidaEstandar() {
  static comun::EscritorPtr s = std::make_shared<ArchivoPosix>(1, false);
  return s;
}

comun::EscritorPtr errorEstandar() {
  static comun::EscritorPtr s = std::make_shared<ArchivoPosix>(2, false);
  return s;
}

}  // namespace plataforma

// ---- Files opened from inside a folder ----


namespace plataforma {

ArchivoLeido::~ArchivoLeido() { ::close(static_cast<int>(h_)); }

// `pread` leaves the descriptor's position alone, so reads at different offsets do not disturb
// each other. It may return fewer bytes than asked, and 0 at the end of the file.
comun::Resultado<std::size_t> ArchivoLeido::leer(std::uint64_t desde, char* destino, std::size_t n) const {
  for (;;) {
    auto r = ::pread(static_cast<int>(h_), destino, n, static_cast<off_t>(desde));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return comun::falla(comun::errorDeSistema("leer", "", errnoActual()));
  }
}

bool ArchivoLeido::puedeEnviar() {
  // sendfile, unlike the socket calls, has no MSG_NOSIGNAL: it relies on SIGPIPE being ignored
  // (ignorarTuberiasRotas, at the start).
  return true;
}

// May send less than `n`; the caller advances `desde` by the result. A 0 with `lleno` set means
// the socket takes no more for now, unlike the 0 at the end of the file.
comun::Resultado<std::size_t> ArchivoLeido::enviarA(std::intptr_t socket, std::uint64_t desde, std::size_t n, bool& lleno) const {
  lleno = false;
  off_t donde = static_cast<off_t>(desde);
  for (;;) {
    auto r = ::sendfile(static_cast<int>(socket), static_cast<int>(h_), &donde, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      lleno = true;
      return std::size_t{0};
    }
    return comun::falla(comun::errorDeSistema("enviar", "", errnoActual()));
  }
}

namespace {
// Identity and state of a file: device, inode, size, and both times in nanoseconds (5 s and 20 ns
// give 5000000020).
Huella huellaDe(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return Huella{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}
}  // namespace

CarpetaAbierta::~CarpetaAbierta() { ::close(static_cast<int>(h_)); }

std::unique_ptr<CarpetaAbierta> CarpetaAbierta::abrir(const std::string& ruta) {
  int dir = ::open(ruta.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nullptr;
  char real[PATH_MAX];
  std::string resuelta = ::realpath(ruta.c_str(), real) ? real : ruta;
  return std::unique_ptr<CarpetaAbierta>(new CarpetaAbierta(dir, ruta, resuelta));
}

std::unique_ptr<ArchivoLeido> CarpetaAbierta::abrirArchivo(const std::string& relativa) const {
  std::string rel = relativa;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) return nullptr;
  // O_NONBLOCK: opening a FIFO that someone left in the folder must not hang the server.
  open_how como{};
  como.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // The kernel itself refuses a path that leaves the folder, whether by ".." or through a link.
  como.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, static_cast<int>(h_), rel.c_str(), &como, sizeof como));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // No openat2 (an old kernel, or a sandbox that forbids it): resolve the path and compare.
    char real[PATH_MAX];
    std::string ruta = real_ + "/" + rel;
    if (!::realpath(ruta.c_str(), real)) return nullptr;
    std::string f(real);
    // The character after the prefix must be a slash: with "/srv/web" as the folder, "/srv/web2/a"
    // shares the prefix but has '2' there and is refused. The root already ends in a slash, so it
    // skips that test.
    if (f.size() <= real_.size() || f.compare(0, real_.size(), real_) != 0 || (real_ != "/" && f[real_.size()] != '/'))
      return nullptr;
    fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (fd < 0) return nullptr;
  struct stat st {};
  // Asked of the open descriptor, so the size and `Huella` belong to the very file that will be
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<ArchivoLeido>(
      new ArchivoLeido(fd, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, huellaDe(st)));
}

std::optional<Huella> CarpetaAbierta::huella(const std::string& nombre) const {
  // Takes a bare name only: `fstatat` has no confinement like that of `abrirArchivo`.
  if (nombre.empty() || nombre.find('/') != std::string::npos || nombre == "." || nombre == "..") return std::nullopt;
  struct stat st {};
  if (::fstatat(static_cast<int>(h_), nombre.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return huellaDe(st);
}

// The folder closes on return; the file keeps its own descriptor.
std::unique_ptr<ArchivoLeido> abrirDentro(const std::string& carpeta, const std::string& relativa) {
  auto c = CarpetaAbierta::abrir(carpeta);
  return c ? c->abrirArchivo(relativa) : nullptr;
}

}  // namespace plataforma
