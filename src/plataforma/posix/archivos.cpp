#include "plataforma/archivos.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "plataforma/sistema.hpp"

namespace plataforma {

namespace {

std::error_code errnoActual() { return {errno, std::generic_category()}; }

class ArchivoPosix final : public comun::Escritor {
 public:
  explicit ArchivoPosix(int fd, bool propio = true) : fd_(fd), propio_(propio) {}
  ~ArchivoPosix() override {
    if (propio_) ::close(fd_);
  }
  void escribir(std::string_view t) override {
    // One write per message: with O_APPEND the kernel keeps each write whole.
    while (!t.empty()) {
      ssize_t n = ::write(fd_, t.data(), t.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      t.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::optional<comun::ManejadorNativo> nativo() const override { return fd_; }

 private:
  int fd_;
  bool propio_;
};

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

comun::Resultado<void> escribirArchivo(const std::string& ruta, std::string_view bytes, int modo) {
  std::filesystem::path destino(ruta);
  std::string carpeta = destino.parent_path().empty() ? "." : destino.parent_path().string();
  std::string plantilla = (std::filesystem::path(carpeta) / ("." + destino.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(plantilla.data(), O_CLOEXEC);
  if (fd < 0) return comun::falla(comun::errorDeSistema("crear", ruta, errnoActual()));
  auto deshacer = [&](std::string_view op) {
    auto e = errnoActual();
    ::close(fd);
    ::unlink(plantilla.c_str());
    return comun::falla(comun::errorDeSistema(op, ruta, e));
  };
  if (::fchmod(fd, static_cast<mode_t>(modo)) != 0) return deshacer("permisos de");
  if (!escribirTodo(fd, bytes)) return deshacer("escribir");
  if (::fsync(fd) != 0) return deshacer("guardar en disco");
  if (::close(fd) != 0) {
    auto e = errnoActual();
    ::unlink(plantilla.c_str());
    return comun::falla(comun::errorDeSistema("escribir", ruta, e));
  }
  if (::rename(plantilla.c_str(), ruta.c_str()) != 0) {
    auto e = errnoActual();
    ::unlink(plantilla.c_str());
    return comun::falla(comun::errorDeSistema("renombrar", ruta, e));
  }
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

ArchivoNuevo::~ArchivoNuevo() {
  if (abierto_) ::close(static_cast<int>(h_));
}

comun::Resultado<void> ArchivoNuevo::escribir(std::string_view bytes) {
  if (!escribirTodo(static_cast<int>(h_), bytes)) return comun::falla(comun::errorDeSistema("escribir", ruta_, errnoActual()));
  return {};
}

comun::Resultado<void> ArchivoNuevo::cerrar() {
  if (!abierto_) return {};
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
  if (::rename(de.c_str(), a.c_str()) != 0) return comun::falla(comun::errorDeSistema("renombrar", de, errnoActual()));
  return {};
}

comun::Resultado<void> borrar(const std::string& ruta) {
  if (::unlink(ruta.c_str()) != 0 && errno != ENOENT)
    return comun::falla(comun::errorDeSistema("borrar", ruta, errnoActual()));
  return {};
}

comun::Resultado<void> crearCarpetas(const std::string& ruta) {
  std::filesystem::path p(ruta);
  std::filesystem::path actual;
  for (const auto& parte : p) {
    actual /= parte;
    if (::mkdir(actual.c_str(), 0700) != 0 && errno != EEXIST)
      return comun::falla(comun::errorDeSistema("crear la carpeta", actual.string(), errnoActual()));
  }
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
