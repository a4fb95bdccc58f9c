#include "actualizar/revisar.hpp"

#include "plataforma/sistema.hpp"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "actualizar/estado.hpp"
#include "comun/rutas_fs.hpp"
#include "rutas/entorno.hpp"
#include "plataforma/archivos.hpp"

namespace actualizar {

namespace {

constexpr std::size_t kBloque = 1 << 20;  // what a download gathers before it writes
const char* const kNoEsLoFirmado = "lo que llegó no es lo que dice el manifiesto firmado (tamaño o huella distintos)";

// SHA-256 fed in pieces.
class Huella {
 public:
  Huella() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void agregar(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  std::string hex() {
    unsigned char h[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), h, &n);
    std::string r;
    for (unsigned int i = 0; i < n; ++i) r += fmt::format("{:02x}", h[i]);
    return r;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// SHA-256 of a download's blocks on a thread of its own, so that digesting a block goes side by
// side with receiving and writing the next (serially the digest costs about a third of the
// download). Two blocks wait at most, and their buffers come back to be filled again, so memory
// stays the same whatever the file's size.
class HuellaAparte {
 public:
  HuellaAparte() : hilo_([this] { correr(); }) {}
  ~HuellaAparte() { (void)hex(); }
  HuellaAparte(const HuellaAparte&) = delete;
  HuellaAparte& operator=(const HuellaAparte&) = delete;

  /// Hands a block over (waiting while two wait already); an empty buffer comes back to fill.
  std::string dar(std::string bloque) {
    std::unique_lock l(mu_);
    libre_.wait(l, [&] { return cola_.size() < kEnVuelo; });
    cola_.push_back(std::move(bloque));
    hay_.notify_one();
    std::string b;
    if (!buffers_.empty()) {
      b = std::move(buffers_.back());
      buffers_.pop_back();
    }
    b.clear();
    return b;
  }
  /// Waits until every block has been digested: the digest in lower-case hexadecimal.
  std::string hex() {
    {
      std::lock_guard l(mu_);
      fin_ = true;
    }
    hay_.notify_one();
    if (hilo_.joinable()) {
      hilo_.join();
      hex_ = huella_.hex();
    }
    return hex_;
  }

 private:
  static constexpr std::size_t kEnVuelo = 2;

  void correr() {
    for (;;) {
      std::string b;
      {
        std::unique_lock l(mu_);
        hay_.wait(l, [&] { return !cola_.empty() || fin_; });
        if (cola_.empty()) return;
        b = std::move(cola_.front());
        cola_.pop_front();
      }
      huella_.agregar(b);
      std::lock_guard l(mu_);
      buffers_.push_back(std::move(b));
      libre_.notify_one();
    }
  }

  Huella huella_;
  std::string hex_;
  std::mutex mu_;
  std::condition_variable hay_, libre_;
  std::deque<std::string> cola_;
  std::vector<std::string> buffers_;
  bool fin_ = false;
  std::thread hilo_;  // last: it starts once everything it uses exists
};

std::string sinBarrasFinales(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string huellaDe(const std::string& ruta) {
  std::ifstream f(comun::rutaFS(ruta), std::ios::binary);
  if (!f) return {};
  Huella h;
  std::string buf(1 << 16, '\0');
  while (f) {
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (f.gcount() > 0) h.agregar(std::string_view(buf.data(), static_cast<std::size_t>(f.gcount())));
  }
  if (!f.eof()) return {};  // a read error before the end
  return h.hex();
}

bool archivoCompleto(const std::string& ruta, const actualizar::Manifiesto& m) {
  std::error_code ec;
  auto tam = std::filesystem::file_size(comun::rutaFS(ruta), ec);
  if (ec || static_cast<std::int64_t>(tam) != m.Tamano) return false;
  return huellaDe(ruta) == m.Sha256;
}

std::string carpetaDescargas(const rutas::Rutas& r) { return comun::unir(r.Datos, "actualizaciones"); }
std::string Actualizador::descargas() const { return carpetaDescargas(rutas); }

actualizar::Resultado Actualizador::comprobar(std::string_view manifiesto, std::string_view firma) const {
  return verificar ? verificar(manifiesto, firma) : actualizar::Verificar(manifiesto, firma, plataforma::extensionDeInstalador());
}

void Actualizador::limpiarDescargas(const std::string& guardar) const {
  std::error_code ec;
  std::filesystem::directory_iterator it(comun::rutaFS(descargas()), ec);
  if (ec) return;
  for (const auto& e : it) {
    const std::string nombre = comun::textoRuta(e.path().filename());
    if (!guardar.empty() && (nombre == guardar || nombre == kManifiestoGuardado || nombre == kFirmaGuardada ||
                             nombre == kInstalacionEnCurso))
      continue;
    std::error_code ig;
    std::filesystem::remove(e.path(), ig);  // a folder that is not empty simply stays
  }
}

comun::Resultado<std::string> Actualizador::traer(const comun::Cancelacion& senal, const std::string& url, std::size_t limite) const {
  std::string cuerpo;
  auto r = pedirNube(cliente, senal, url, true, [&cuerpo, limite](std::string_view d) {
    cuerpo.append(d.substr(0, limite - cuerpo.size()));
    return cuerpo.size() < limite;  // cut at the limit: the signature then rejects it
  });
  if (!r) return tl::unexpected(r.error());
  if (r->codigo != 200) return comun::falla(nubeContesto(*r));
  return cuerpo;
}

comun::Resultado<Actualizador::Firmado> Actualizador::manifiestoFirmado(const comun::Cancelacion& senal,
                                                                       const std::string& base) const {
  auto texto = traer(senal, base + std::string(plataforma::canalDeInstaladores()) + "version.json", kLimiteManifiesto);
  if (!texto) return comun::falla("no se pudo preguntar a la nube por versiones nuevas: " + texto.error().mensaje());
  auto firma = traer(senal, base + std::string(plataforma::canalDeInstaladores()) + "version.json.firma", kLimiteFirma);
  if (!firma) return comun::falla("la versión publicada no trae firma: " + firma.error().mensaje());
  auto m = comprobar(*texto, *firma);
  if (!m) return comun::falla(m.error());
  return Firmado{std::move(*m), std::move(*texto), std::move(*firma)};
}

comun::Resultado<actualizar::Manifiesto> Actualizador::manifiesto(const comun::Cancelacion& senal, const std::string& base) const {
  auto f = manifiestoFirmado(senal, base);
  if (!f) return tl::unexpected(f.error());
  return std::move(f->m);
}

namespace {

// A file of the downloads folder, read whole when it is no larger than `limite`.
std::optional<std::string> leerGuardado(const std::string& ruta, std::size_t limite) {
  std::error_code ec;
  auto tam = std::filesystem::file_size(comun::rutaFS(ruta), ec);
  if (ec || tam > limite) return std::nullopt;
  auto t = plataforma::leerArchivo(ruta);
  if (!t || t->size() > limite) return std::nullopt;
  return std::move(*t);
}

}  // namespace

comun::Resultado<actualizar::Manifiesto> Actualizador::descargaVerificada(const EstadoActualizacion& e) const {
  auto texto = leerGuardado(comun::unir(descargas(), kManifiestoGuardado), kLimiteManifiesto);
  auto firma = leerGuardado(comun::unir(descargas(), kFirmaGuardada), kLimiteFirma);
  if (!texto || !firma) return comun::falla("el instalador bajado no tiene a su lado su manifiesto firmado; se vuelve a bajar");
  auto m = comprobar(*texto, *firma);
  if (!m) return comun::falla("el manifiesto guardado con el instalador no vale (" + m.error() + "); se vuelve a bajar");
  const std::string ruta = comun::unir(descargas(), m->Archivo);
  // Paths compare by their parts: Windows takes either slash.
  if (e.Disponible != m->Version || comun::rutaFS(e.Archivo).lexically_normal() != comun::rutaFS(ruta).lexically_normal() ||
      e.Sha256 != m->Sha256)
    return comun::falla("el estado de la actualización no es el de su manifiesto firmado: no se instala");
  if (!archivoCompleto(ruta, *m)) {
    (void)plataforma::borrar(ruta);
    return comun::falla("el instalador bajado ya no coincide con su huella; se vuelve a bajar");
  }
  return std::move(*m);
}

comun::Resultado<void> Actualizador::bajar(const comun::Cancelacion& senal, const std::string& url, const std::string& destino,
                                           const actualizar::Manifiesto& m) const {
  if (auto ok = plataforma::crearCarpetas(comun::textoRuta(comun::rutaFS(destino).parent_path())); !ok) return ok;
  const std::string parcial = destino + ".parcial";
  std::unique_ptr<plataforma::ArchivoNuevo> archivo;
  comun::Resultado<void> fallo;
  HuellaAparte huella;
  std::uint64_t copiados = 0;
  const std::uint64_t tope = static_cast<std::uint64_t>(m.Tamano) + 1;  // one more byte tells an oversized body
  // libcurl hands the body over in pieces of 16 KiB: they are gathered into larger blocks, each
  // written at once and then digested aside (a write per piece costs more than the write).
  std::string bloque;
  bloque.reserve(kBloque);
  auto volcar = [&]() -> bool {
    if (bloque.empty()) return true;
    if (auto ok = archivo->escribir(bloque); !ok) {
      fallo = ok;
      return false;
    }
    bloque = huella.dar(std::move(bloque));
    bloque.reserve(kBloque);
    return true;
  };
  auto r = pedirNube(cliente, senal, url, false, [&](std::string_view d) {
    if (!archivo) {  // the answer is 200: only now is the file made
      auto a = plataforma::ArchivoNuevo::crear(parcial, 0600);
      if (!a) {
        fallo = tl::unexpected(a.error());
        return false;
      }
      archivo = std::move(*a);
    }
    d = d.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(d.size(), tope - copiados)));
    bloque.append(d);
    copiados += d.size();
    if (bloque.size() >= kBloque && !volcar()) return false;
    return copiados < tope;
  });
  if (r && fallo && archivo) (void)volcar();
  auto borrar = [&parcial] { (void)plataforma::borrar(parcial); };
  if (!r || !fallo) {
    archivo.reset();
    borrar();
    return !fallo ? fallo : tl::unexpected(r.error());
  }
  if (r->codigo != 200) {
    archivo.reset();
    borrar();
    return comun::falla(nubeContesto(*r));
  }
  if (!archivo) {  // an empty body: the file is made all the same, and fails the size check below
    auto a = plataforma::ArchivoNuevo::crear(parcial, 0600);
    if (!a) return tl::unexpected(a.error());
    archivo = std::move(*a);
  }
  if (auto ok = archivo->cerrar(); !ok) {
    archivo.reset();
    borrar();
    return ok;
  }
  archivo.reset();
  if (copiados != static_cast<std::uint64_t>(m.Tamano) || huella.hex() != m.Sha256) {
    borrar();
    return comun::falla(kNoEsLoFirmado);
  }
  return plataforma::renombrar(parcial, destino);
}

void Actualizador::revisar(const comun::Cancelacion& senal) const {
  auto e = leerEstado();
  e.RevisadoEn = textoRFC3339(ahora());
  const std::string base = nube ? nube() : sinBarrasFinales(rutas::valorEnv(rutas.Env, "POS_NUBE_URL"));
  if (base.empty()) {
    e.Estado = "sin_nube";
    e.Detalle = "Este servidor no está enlazado con la nube: no busca actualizaciones.";
    e.Disponible.clear();
    guardarEstado(e);
    return;
  }
  auto firmado = manifiestoFirmado(senal, base);
  if (!firmado) {
    if (bitacora) bitacora->aviso("Actualizaciones: {}", firmado.error().mensaje());
    if (e.Estado != "lista") {  // a ready download stays ready when a later check fails
      e.Estado = "fallo";
      e.Detalle = firmado.error().mensaje();
    }
    guardarEstado(e);
    return;
  }
  const actualizar::Manifiesto* m = &firmado->m;
  if (m->Version == actual) {
    if (e.Estado != "al_dia") limpiarDescargas("");
    e.Estado = "al_dia";
    e.Disponible.clear();
    e.SeInstala.clear();
    e.Archivo.clear();
    e.Sha256.clear();
    if (e.Detalle.rfind("Actualizado", 0) != 0) e.Detalle.clear();
    guardarEstado(e);
    return;
  }
  // Any other version, an older one too, is the one to install.
  const std::string destino = comun::unir(descargas(), m->Archivo);
  if (!archivoCompleto(destino, *m)) {
    e.Estado = "descargando";
    e.Disponible = m->Version;
    e.Detalle.clear();
    e = guardarEstado(e);
    if (bitacora) (*bitacora)("Bajando la versión {} ({} MB)…", m->Version, m->Tamano / 1048576);
    if (auto ok = bajar(senal, base + std::string(plataforma::canalDeInstaladores()) + m->Archivo, destino, *m); !ok) {
      if (bitacora) bitacora->aviso("No se pudo bajar la versión {}: {}", m->Version, ok.error().mensaje());
      e.Estado = "fallo";
      e.Detalle = "No se pudo bajar la versión " + m->Version + ": " + ok.error().mensaje();
      guardarEstado(e);
      return;
    }
    if (bitacora) (*bitacora)("Versión {} lista para instalarse.", m->Version);
  }
  // The signed manifest goes beside the installer, as the cloud served it: the installation
  // verifies it again, and never takes the state's word for what to install.
  comun::Resultado<void> guardado = plataforma::escribirArchivo(comun::unir(descargas(), kManifiestoGuardado), firmado->texto, 0600);
  if (guardado) guardado = plataforma::escribirArchivo(comun::unir(descargas(), kFirmaGuardada), firmado->firma, 0600);
  if (!guardado) {
    if (bitacora) bitacora->error("No se pudo guardar el manifiesto firmado de la versión {}: {}", m->Version, guardado.error().mensaje());
    e.Estado = "fallo";
    e.Detalle = "No se pudo guardar el manifiesto firmado de la versión " + m->Version + ": " + guardado.error().mensaje();
    guardarEstado(e);
    return;
  }
  limpiarDescargas(m->Archivo);
  e.Estado = "lista";
  e.Disponible = m->Version;
  e.Archivo = destino;
  e.Sha256 = m->Sha256;
  e.Detalle.clear();
  e.SeInstala = "03:30";
  guardarEstado(e);
}

}  // namespace actualizar
