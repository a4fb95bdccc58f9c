#include "rutas/bitacoras.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "comun/gzip.hpp"
#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "rutas/rutas.hpp"

namespace rutas {

namespace {

std::mutex muRotacion;
Rotacion rotacionActual;

std::uint64_t tamanoDe(const std::string& ruta, bool& existe) {
  std::error_code ec;
  auto n = std::filesystem::file_size(comun::rutaFS(ruta), ec);
  existe = !ec;
  return ec ? 0 : n;
}

bool existe(const std::string& ruta) {
  std::error_code ec;
  return std::filesystem::exists(comun::rutaFS(ruta), ec);
}

std::string generacion(const std::string& ruta, int k, bool comprimida) {
  return fmt::format("{}.{}{}", ruta, k, comprimida ? ".gz" : "");
}

// `de` compressed into `a`, through a temporary renamed only once whole; `de` is then deleted.
// A failure leaves `de` as it was.
comun::Resultado<void> comprimir(const std::string& de, const std::string& a) {
  const auto p = comun::rutaFS(de);
  auto leido = plataforma::abrirDentro(comun::textoRuta(p.parent_path()), fmt::format("/{}", comun::textoRuta(p.filename())));
  if (!leido) return comun::falla(fmt::format("no se pudo abrir {}", de));
  const std::string parcial = a + ".parcial";
  auto archivo = plataforma::ArchivoNuevo::crear(parcial, 0600);
  if (!archivo) return tl::unexpected(archivo.error());
  comun::Resultado<void> hecho;
  {
    comun::Gzip gzip([a = archivo->get()](std::string_view t) { return a->escribir(t); });
    std::vector<char> buf(1 << 16);
    for (std::uint64_t desde = 0;;) {
      auto n = leido->leer(desde, buf.data(), buf.size());
      if (!n) {
        hecho = tl::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      gzip.escribir(std::string_view(buf.data(), *n));
      desde += *n;
    }
    if (hecho) hecho = gzip.cerrar();
  }
  if (auto cerrado = (*archivo)->cerrar(); hecho && !cerrado) hecho = cerrado;
  if (hecho) hecho = plataforma::renombrar(parcial, a);
  if (!hecho) {
    (void)plataforma::borrar(parcial);
    return hecho;
  }
  leido.reset();  // Windows deletes an open file only once it is closed
  return plataforma::borrar(de);
}

// The older generations move one up, the oldest is dropped, and `<log>.1` (plain) is made free.
// The plain `.1` of the last rotation is compressed now: whatever still wrote to it has had a
// whole generation to stop. Slow work (the compression) is left in `pendiente`.
comun::Resultado<void> correrGeneraciones(const std::string& ruta, int guardadas, std::string& pendiente) {
  if (guardadas < 1) guardadas = 1;
  (void)plataforma::borrar(generacion(ruta, guardadas, true));
  for (int k = guardadas - 1; k >= 2; --k) {
    if (!existe(generacion(ruta, k, true))) continue;
    if (auto ok = plataforma::renombrar(generacion(ruta, k, true), generacion(ruta, k + 1, true)); !ok) return ok;
  }
  const std::string uno = generacion(ruta, 1, false);
  if (existe(uno)) {
    if (guardadas == 1) {
      if (auto ok = plataforma::borrar(uno); !ok) return ok;
    } else {
      // Renamed first (quick); compressed afterwards, outside the writers' lock.
      const std::string dos = generacion(ruta, 2, false);
      if (auto ok = plataforma::renombrar(uno, dos); !ok) return ok;
      pendiente = dos;
    }
  }
  return plataforma::renombrar(ruta, uno);
}

void comprimirPendiente(const std::string& pendiente) {
  if (pendiente.empty()) return;
  // A failure keeps the plain generation, which a later rotation tries again; nothing is lost.
  (void)comprimir(pendiente, pendiente + ".gz");
}

// A log file written by this process: one per path in the process, shared by whoever writes to
// it (the server's threads, the children pointed at it), rotated by its own size.
class BitacoraRotativa final : public comun::Escritor {
 public:
  explicit BitacoraRotativa(std::string ruta) : ruta_(std::move(ruta)) {
    std::lock_guard l(mu_);
    abrir();
  }
  ~BitacoraRotativa() override {
    if (compresion_.joinable()) compresion_.join();
  }

  void escribir(std::string_view t) override { (void)escribirTodo(t); }

  bool escribirTodo(std::string_view t) override {
    comun::EscritorPtr archivo;
    {
      std::lock_guard l(mu_);
      const auto limite = rotacion().limite;
      if (limite > 0 && tamano_ > 0 && tamano_ + t.size() > limite) rotar();
      archivo = archivo_;
      tamano_ += t.size();
    }
    // Outside the lock: each write is one system call that the kernel keeps whole.
    return archivo && archivo->escribirTodo(t);
  }

  std::optional<comun::ManejadorNativo> nativo() const override {
    std::lock_guard l(mu_);
    if (archivo_) return archivo_->nativo();
    return plataforma::escritorNulo()->nativo();
  }

  void reabrir() {
    std::lock_guard l(mu_);
    abrir();
  }

  void revisar() {
    std::lock_guard l(mu_);
    bool hay = false;
    const auto tamano = tamanoDe(ruta_, hay);
    if (!hay) {
      // Moved away by another program: a new file under the old name.
      abrir();
      return;
    }
    tamano_ = tamano;
    const auto limite = rotacion().limite;
    if (limite > 0 && tamano_ > limite) rotar();
  }

 private:
  // Under mu_.
  void abrir() {
    (void)plataforma::crearCarpetas(comun::textoRuta(comun::rutaFS(ruta_).parent_path()));
    auto w = plataforma::abrirParaAgregar(ruta_);
    // The descriptor given to a child that is starting right now must stay open until it has
    // been copied: the previous file is closed one rotation later.
    anterior_ = std::move(archivo_);
    archivo_ = w ? *w : nullptr;
    bool hay = false;
    tamano_ = tamanoDe(ruta_, hay);
  }

  void rotar() {
    if (compresion_.joinable()) compresion_.join();
    std::string pendiente;
    // Closed before it is renamed: Windows renames an open file only when every handle allows it.
    auto cerrado = std::move(anterior_);
    cerrado.reset();
    if (auto ok = correrGeneraciones(ruta_, rotacion().guardadas, pendiente); !ok) {
      // Kept as it is, and tried again after another tenth of the limit.
      tamano_ = rotacion().limite - rotacion().limite / 10;
      comprimirPendiente(pendiente);
      return;
    }
    abrir();
    if (!pendiente.empty()) compresion_ = std::thread([pendiente] { comprimirPendiente(pendiente); });
  }

  const std::string ruta_;
  mutable std::mutex mu_;
  comun::EscritorPtr archivo_, anterior_;
  std::uint64_t tamano_ = 0;
  std::thread compresion_;
};

std::mutex muRegistro;
std::map<std::string, std::weak_ptr<BitacoraRotativa>>& registro() {
  static std::map<std::string, std::weak_ptr<BitacoraRotativa>> r;
  return r;
}

std::vector<std::shared_ptr<BitacoraRotativa>> vivas() {
  std::lock_guard l(muRegistro);
  std::vector<std::shared_ptr<BitacoraRotativa>> v;
  for (auto it = registro().begin(); it != registro().end();) {
    if (auto b = it->second.lock()) {
      v.push_back(std::move(b));
      ++it;
    } else {
      it = registro().erase(it);
    }
  }
  return v;
}

}  // namespace

void ponerRotacion(Rotacion r) {
  std::lock_guard l(muRotacion);
  rotacionActual = r;
}

Rotacion rotacion() {
  std::lock_guard l(muRotacion);
  return rotacionActual;
}

comun::EscritorPtr bitacoraEn(const std::string& ruta) {
  const std::string clave = comun::textoRuta(comun::rutaFS(ruta).lexically_normal());
  std::lock_guard l(muRegistro);
  auto& lugar = registro()[clave];
  if (auto b = lugar.lock()) return b;
  auto b = std::make_shared<BitacoraRotativa>(ruta);
  lugar = b;
  return b;
}

void reabrirBitacoras() {
  for (auto& b : vivas()) b->reabrir();
}

void revisarBitacoras() {
  for (auto& b : vivas()) b->revisar();
}

comun::Resultado<bool> rotarAjena(const std::string& ruta) {
  const auto r = rotacion();
  bool hay = false;
  if (r.limite == 0 || tamanoDe(ruta, hay) <= r.limite || !hay) return false;
  std::string pendiente;
  auto ok = correrGeneraciones(ruta, r.guardadas, pendiente);
  comprimirPendiente(pendiente);
  if (!ok) return tl::unexpected(ok.error());
  return true;
}

}  // namespace rutas
