#include "plataforma/archivos.hpp"

#include <fmt/format.h>

#include <algorithm>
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
  // With propio false the handle is borrowed and the destructor leaves it open, as the process's
  // standard streams need.
  explicit ArchivoWin(HANDLE h, bool propio = true) : h_(h), propio_(propio) {}
  ~ArchivoWin() override {
    if (propio_) CloseHandle(h_);
  }
  // A failed write is dropped here; a caller that must know about it uses escribirTodo.
  void escribir(std::string_view t) override { (void)escribirTodo(t); }
  bool escribirTodo(std::string_view t) override {
    while (!t.empty()) {
      DWORD n = 0;
      // WriteFile counts in a DWORD, so a piece is at most 1 GiB. The loop advances by what was
      // really written: 2.5 GiB takes at least three calls.
      if (!WriteFile(h_, t.data(), static_cast<DWORD>(std::min<std::size_t>(t.size(), 1u << 30)), &n, nullptr)) return false;
      t.remove_prefix(n);
    }
    return true;
  }
  // Lends the handle without giving up ownership. Hijo::arrancar duplicates it so that a child
  // writes to it directly, with no pipe or copying thread.
  std::optional<comun::ManejadorNativo> nativo() const override {
    return reinterpret_cast<comun::ManejadorNativo>(h_);
  }

 private:
  HANDLE h_;
  bool propio_;
};

}  // namespace

comun::Resultado<std::string> leerArchivo(const std::string& ruta) {
  // Sharing writes and deletion lets the read succeed while another handle is writing, renaming or
  // deleting the file.
  Manejador h(CreateFileW(ancho(ruta).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return comun::falla(comun::errorDeSistema("abrir", ruta, ultimoError()));
  std::string datos;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      return comun::falla(comun::errorDeSistema("leer", ruta, ultimoError()));
    // A successful read of zero bytes marks the end of the file; an empty file therefore gives an
    // empty string, not an error.
    if (n == 0) break;
    datos.append(buf, n);
  }
  return datos;
}

comun::Resultado<void> escribirArchivo(const std::string& ruta, std::string_view bytes, int modo) {
  auto destino = comun::rutaFS(ruta);
  std::random_device rd;
  auto temporal = destino.parent_path() / comun::rutaFS(fmt::format(".{}.{}", comun::textoRuta(destino.filename()), rd()));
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

// Writes straight to the final path: CREATE_ALWAYS empties an existing file at once, so a later
// failure leaves it incomplete. Others may read it meanwhile but not write to it.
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

// Flushes and closes, reporting either failure. A second call does nothing and succeeds.
comun::Resultado<void> ArchivoNuevo::cerrar() {
  if (!abierto_) return {};
  // Cleared before anything can fail, so the destructor does not close the same handle again.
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

// An existing target file is replaced, and the call returns once the move has reached the disk.
// Files cannot move to another volume this way.
comun::Resultado<void> renombrar(const std::string& de, const std::string& a) {
  if (!MoveFileExW(ancho(de).c_str(), ancho(a).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return comun::falla(comun::errorDeSistema("renombrar", de, ultimoError()));
  return {};
}

// A file or folder that is already missing counts as deleted, so the call can be repeated.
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
  // Folders that already exist are not an error, and the missing parents are created too.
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

// The writer is built once and shared by its callers. A real NUL handle can be handed to a child
// process through nativo; Descarte takes over if NUL cannot be opened.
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

// ---- Files opened from inside a folder ----

namespace plataforma {

ArchivoLeido::~ArchivoLeido() { CloseHandle(reinterpret_cast<HANDLE>(h_)); }

// Reads at a given offset, at most 1 GiB per call. It may return fewer bytes than asked, and zero
// means the end of the file.
comun::Resultado<std::size_t> ArchivoLeido::leer(std::uint64_t desde, char* destino, std::size_t n) const {
  OVERLAPPED donde{};
  // The 64-bit offset is split into halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  donde.Offset = static_cast<DWORD>(desde & 0xffffffffu);
  donde.OffsetHigh = static_cast<DWORD>(desde >> 32);
  DWORD leidos = 0;
  DWORD pedir = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(h_), destino, pedir, &leidos, &donde)) {
    // A read with an explicit offset at or past the end fails with this code instead of succeeding
    // with zero bytes.
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return comun::falla(comun::errorDeSistema("leer", "", win::ultimoError()));
  }
  return static_cast<std::size_t>(leidos);
}

namespace {

// Gives the handle's path with links resolved, or an empty string on failure. When the buffer is
// too small the API returns the size it needs, terminator included: a path of 300 characters gives
// 301, and the second call gets room for 302.
std::wstring rutaFinal(HANDLE h) {
  std::wstring r(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, r.data(), static_cast<DWORD>(r.size()), FILE_NAME_NORMALIZED);
  if (n >= r.size()) {
    r.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, r.data(), static_cast<DWORD>(r.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= r.size()) return {};
  r.resize(n);
  return r;
}

}  // namespace

// TransmitFile wants an overlapped socket of its own: the server copies through memory instead.
bool ArchivoLeido::puedeEnviar() { return false; }

comun::Resultado<std::size_t> ArchivoLeido::enviarA(std::intptr_t, std::uint64_t, std::size_t, bool& lleno) const {
  lleno = false;
  return comun::falla(comun::errorDeSistema("enviar", "", std::make_error_code(std::errc::operation_not_supported)));
}

CarpetaAbierta::~CarpetaAbierta() = default;

// Windows keeps no handle on the folder (it would stand in the way of replacing it): its
// resolved path is what every opened file is checked against.
std::unique_ptr<CarpetaAbierta> CarpetaAbierta::abrir(const std::string& ruta) {
  // Access 0 is enough to ask for the path, and CreateFileW opens a folder only with
  // FILE_FLAG_BACKUP_SEMANTICS.
  win::Manejador dir(CreateFileW(win::ancho(ruta).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return nullptr;
  std::wstring raiz = rutaFinal(dir.get());
  if (raiz.empty()) return nullptr;
  return std::unique_ptr<CarpetaAbierta>(new CarpetaAbierta(0, ruta, win::utf8(raiz)));
}

std::unique_ptr<ArchivoLeido> CarpetaAbierta::abrirArchivo(const std::string& relativa) const {
  // Leading separators are dropped so that "/css/a.css" is looked up as "css/a.css" under the
  // folder.
  std::string rel = relativa;
  while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
  if (rel.empty()) return nullptr;
  std::wstring raiz = win::ancho(real_);
  std::wstring ruta = win::ancho(ruta_ + "\\" + rel);
  for (auto& c : ruta)
    if (c == L'/') c = L'\\';
  // Without FILE_SHARE_WRITE nobody can open the file for writing while it is being served, so the
  // size taken below stays true. A file already open for writing gives nullptr.
  HANDLE f = CreateFileW(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (f == INVALID_HANDLE_VALUE) return nullptr;
  win::Manejador archivo(f);
  // Device names ("CON", "NUL") open devices wherever they appear: only disk files count.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(f) != FILE_TYPE_DISK || !GetFileInformationByHandle(f, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return nullptr;
  // Through links too, the file must lie inside the folder.
  std::wstring real = rutaFinal(f);
  // The separator check keeps sibling folders out: with root \\?\C:\web, index 10 of
  // \\?\C:\web\a.txt is a backslash, while \\?\C:\webs\a.txt has an "s" there and is refused. The
  // prefix is compared without case.
  if (real.size() <= raiz.size() + 1 || real[raiz.size()] != L'\\' ||
      CompareStringOrdinal(real.c_str(), static_cast<int>(raiz.size()), raiz.c_str(), static_cast<int>(raiz.size()), TRUE) !=
          CSTR_EQUAL)
    return nullptr;
  std::uint64_t tamano = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  ULARGE_INTEGER t;
  t.LowPart = info.ftLastWriteTime.dwLowDateTime;
  t.HighPart = info.ftLastWriteTime.dwHighDateTime;
  // FILETIME counts 100-nanosecond ticks from 1601; the subtraction moves the origin to 1970. So
  // 116444736010000000 ticks become 11644473601 seconds and then 1.
  std::int64_t segundos = static_cast<std::int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
  // soltar hands the handle over to ArchivoLeido, whose destructor closes it; on the earlier
  // returns archivo closes it.
  return std::unique_ptr<ArchivoLeido>(new ArchivoLeido(reinterpret_cast<std::intptr_t>(archivo.soltar()), tamano, segundos));
}

// Without opening it, Windows tells no file's identity: each use opens the file again.
std::optional<Huella> CarpetaAbierta::huella(const std::string&) const { return std::nullopt; }

std::unique_ptr<ArchivoLeido> abrirDentro(const std::string& carpeta, const std::string& relativa) {
  auto c = CarpetaAbierta::abrir(carpeta);
  return c ? c->abrirArchivo(relativa) : nullptr;
}

}  // namespace plataforma
