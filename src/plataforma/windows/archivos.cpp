#include "plataforma/archivos.hpp"

#include <filesystem>
#include <random>

#include "comun/rutas_fs.hpp"
#include "plataforma/windows/texto.hpp"

namespace plataforma {

using win::ancho;
using win::Manejador;
using win::ultimoError;

namespace {

class ArchivoWin final : public comun::Escritor {
 public:
  explicit ArchivoWin(HANDLE h, bool propio = true) : h_(h), propio_(propio) {}
  ~ArchivoWin() override {
    if (propio_) CloseHandle(h_);
  }
  void escribir(std::string_view t) override {
    while (!t.empty()) {
      DWORD n = 0;
      if (!WriteFile(h_, t.data(), static_cast<DWORD>(std::min<std::size_t>(t.size(), 1u << 30)), &n, nullptr)) return;
      t.remove_prefix(n);
    }
  }
  std::optional<comun::ManejadorNativo> nativo() const override {
    return reinterpret_cast<comun::ManejadorNativo>(h_);
  }

 private:
  HANDLE h_;
  bool propio_;
};

}  // namespace

comun::Resultado<std::string> leerArchivo(const std::string& ruta) {
  Manejador h(CreateFileW(ancho(ruta).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return comun::falla(comun::errorDeSistema("abrir", ruta, ultimoError()));
  std::string datos;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return comun::falla(comun::errorDeSistema("leer", ruta, ultimoError()));
    if (n == 0) break;
    datos.append(buf, n);
  }
  return datos;
}

comun::Resultado<void> escribirArchivo(const std::string& ruta, std::string_view bytes, int modo) {
  auto destino = comun::rutaFS(ruta);
  std::random_device rd;
  auto temporal = destino.parent_path() / comun::rutaFS("." + comun::textoRuta(destino.filename()) + "." + std::to_string(rd()));
  std::wstring wtemporal = temporal.wstring();
  DWORD atributos = (modo & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  Manejador h(CreateFileW(wtemporal.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, atributos, nullptr));
  if (!h) return comun::falla(comun::errorDeSistema("crear", ruta, ultimoError()));
  auto deshacer = [&](std::string_view op) {
    auto e = ultimoError();
    h = Manejador();
    DeleteFileW(wtemporal.c_str());
    return comun::falla(comun::errorDeSistema(op, ruta, e));
  };
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h.get(), bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &n, nullptr))
      return deshacer("escribir");
    bytes.remove_prefix(n);
  }
  if (!FlushFileBuffers(h.get())) return deshacer("guardar en disco");
  h = Manejador();
  if (!MoveFileExW(wtemporal.c_str(), destino.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto e = ultimoError();
    DeleteFileW(wtemporal.c_str());
    return comun::falla(comun::errorDeSistema("renombrar", ruta, e));
  }
  return {};
}

comun::Resultado<std::unique_ptr<ArchivoNuevo>> ArchivoNuevo::crear(const std::string& ruta, int modo) {
  DWORD atributos = (modo & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h = CreateFileW(ancho(ruta).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, atributos, nullptr);
  if (h == INVALID_HANDLE_VALUE) return comun::falla(comun::errorDeSistema("crear", ruta, ultimoError()));
  return std::unique_ptr<ArchivoNuevo>(new ArchivoNuevo(ruta, reinterpret_cast<std::intptr_t>(h)));
}

ArchivoNuevo::~ArchivoNuevo() {
  if (abierto_) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

comun::Resultado<void> ArchivoNuevo::escribir(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)), &n, nullptr))
      return comun::falla(comun::errorDeSistema("escribir", ruta_, ultimoError()));
    bytes.remove_prefix(n);
  }
  return {};
}

comun::Resultado<void> ArchivoNuevo::cerrar() {
  if (!abierto_) return {};
  abierto_ = false;
  HANDLE h = reinterpret_cast<HANDLE>(h_);
  if (!FlushFileBuffers(h)) {
    auto e = ultimoError();
    CloseHandle(h);
    return comun::falla(comun::errorDeSistema("guardar en disco", ruta_, e));
  }
  if (!CloseHandle(h)) return comun::falla(comun::errorDeSistema("cerrar", ruta_, ultimoError()));
  return {};
}

comun::Resultado<void> renombrar(const std::string& de, const std::string& a) {
  if (!MoveFileExW(ancho(de).c_str(), ancho(a).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return comun::falla(comun::errorDeSistema("renombrar", de, ultimoError()));
  return {};
}

comun::Resultado<void> borrar(const std::string& ruta) {
  if (!DeleteFileW(ancho(ruta).c_str())) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
      return comun::falla(comun::errorDeSistema("borrar", ruta, win::codigoDe(e)));
  }
  return {};
}

comun::Resultado<void> crearCarpetas(const std::string& ruta) {
  std::error_code ec;
  std::filesystem::create_directories(comun::rutaFS(ruta), ec);
  if (ec) return comun::falla(comun::errorDeSistema("crear la carpeta", ruta, ec));
  return {};
}

comun::Resultado<comun::EscritorPtr> abrirParaAgregar(const std::string& ruta) {
  // FILE_APPEND_DATA alone: every write goes to the end, whole, whoever else appends.
  HANDLE h = CreateFileW(ancho(ruta).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return comun::falla(comun::errorDeSistema("abrir", ruta, ultimoError()));
  return std::make_shared<ArchivoWin>(h);
}

comun::EscritorPtr escritorNulo() {
  static comun::EscritorPtr nulo = [] {
    HANDLE h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    return h == INVALID_HANDLE_VALUE ? comun::EscritorPtr(std::make_shared<comun::Descarte>())
                                     : comun::EscritorPtr(std::make_shared<ArchivoWin>(h));
  }();
  return nulo;
}

comun::EscritorPtr salidaEstandar() {
  static comun::EscritorPtr s = std::make_shared<ArchivoWin>(GetStdHandle(STD_OUTPUT_HANDLE), false);
  return s;
}

comun::EscritorPtr errorEstandar() {
  static comun::EscritorPtr s = std::make_shared<ArchivoWin>(GetStdHandle(STD_ERROR_HANDLE), false);
  return s;
}

}  // namespace plataforma
