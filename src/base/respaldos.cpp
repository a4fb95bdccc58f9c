#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/base.hpp"
#include "comun/aparte.hpp"
#include "comun/duracion.hpp"
#include "comun/gzip.hpp"
#include "comun/rutas_fs.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/red.hpp"
#include "rutas/rutas.hpp"

namespace base {

using comun::barras;
using comun::recortar;

namespace {

// A dump streams as it reads: one that sends nothing for this long is stuck (a database that
// stopped answering), and is cut, so that no backup, nor a stop that waits for it, hangs for good.
constexpr auto kDumpCallado = std::chrono::minutes(5);

std::string textoDe(const comun::Resultado<void>& r) { return r ? "<nil>" : r.error().mensaje(); }

// A backup cut by a crash or a power cut leaves its partial file behind. One still being
// written (another backup running now) changes at least every few minutes, so only those left
// untouched for longer than a stuck dump is allowed are removed.
void borrarParcialesViejos(const std::string& carpeta) {
  std::error_code ec;
  auto ahora = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(comun::rutaFS(carpeta), ec), fin; !ec && it != fin; it.increment(ec)) {
    std::string n = comun::textoRuta(it->path().filename());
    if (n.rfind(".pos-", 0) != 0 || n.size() < 8 || n.compare(n.size() - 8, 8, ".parcial") != 0) continue;
    std::error_code e2;
    auto cuando = std::filesystem::last_write_time(it->path(), e2);
    if (!e2 && ahora - cuando > 2 * kDumpCallado) std::filesystem::remove(it->path(), e2);
  }
}

}  // namespace

comun::Resultado<std::string> Base::Respaldar(int conservar) const {
  if (auto ok = plataforma::crearCarpetas(r.Respaldos); !ok) return tl::unexpected(ok.error());
  std::tm ahora = fmt::localtime(std::time(nullptr));
  std::string nombre = fmt::format("pos-{:%Y-%m-%d-%H%M}.sql.gz", ahora);
  std::string final = comun::unir(r.Respaldos, nombre);
  // Written under a name no listing counts, and renamed only when complete: a failed backup
  // never replaces an earlier one of the same minute.
  std::string parcial = comun::unir(r.Respaldos, "." + nombre + ".parcial");
  borrarParcialesViejos(r.Respaldos);
  auto archivo = plataforma::ArchivoNuevo::crear(parcial, 0600);
  if (!archivo) return tl::unexpected(archivo.error());

  auto gzip = std::make_shared<comun::Gzip>([a = archivo->get()](std::string_view t) { return a->escribir(t); });
  auto errores = std::make_shared<comun::Memoria>();
  plataforma::Comando dump{r.binBase("mariadb-dump"),
                           {"--defaults-extra-file=" + barras(r.ClienteBase), "--single-transaction", "--quick",
                            "--routines", "--databases", kNombre},
                           "", {}, 0};
  comun::Resultado<void> errDump;
  if (auto hijo = plataforma::Hijo::arrancar(dump, gzip, errores); !hijo) {
    errDump = tl::unexpected(hijo.error());
  } else {
    std::optional<plataforma::Fin> fin;
    while (!(fin = (*hijo)->esperarBloqueando(std::chrono::seconds(1)))) {
      if (std::chrono::steady_clock::now() - gzip->ultimo() < kDumpCallado) continue;
      (*hijo)->matar();
      (*hijo)->esperarBloqueando();
      errDump = comun::falla(fmt::format("mariadb-dump no mandó nada en {}", comun::textoDuracion(kDumpCallado)));
      break;
    }
    if (fin && !fin->bien()) errDump = comun::falla(fin->texto());
  }
  comun::Resultado<void> errGzip = gzip->cerrar();
  comun::Resultado<void> errArchivo = (*archivo)->cerrar();
  if (errDump && errGzip && errArchivo) errArchivo = plataforma::renombrar(parcial, final);
  if (!errDump || !errGzip || !errArchivo) {
    (void)plataforma::borrar(parcial);
    return comun::falla(fmt::format("el respaldo falló: {} {} {} {}", textoDe(errDump), textoDe(errGzip),
                                    textoDe(errArchivo), recortar(errores->texto())));
  }
  podarRespaldos(conservar);
  return final;
}

void Base::podarRespaldos(int conservar) const {
  std::vector<std::string> nombres;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(comun::rutaFS(r.Respaldos), ec), fin; !ec && it != fin; it.increment(ec)) {
    std::string n = comun::textoRuta(it->path().filename());
    if (n.size() >= 10 && n.rfind("pos-", 0) == 0 && n.compare(n.size() - 7, 7, ".sql.gz") == 0) nombres.push_back(n);
  }
  std::sort(nombres.begin(), nombres.end());
  for (std::size_t i = 0; i + static_cast<std::size_t>(std::max(conservar, 0)) < nombres.size(); ++i)
    (void)plataforma::borrar(comun::unir(r.Respaldos, nombres[i]));
}

comun::Resultado<Parar> baseTemporal(const Base& b) {
  if (!plataforma::puertoLibre(b.c.PuertoBase)) {
    auto lista = comun::esperarEnEsteHilo(b.EsperarLista(comun::Cancelacion(), std::chrono::seconds(5)));
    if (!lista) return comun::falla(fmt::format("el puerto {} lo usa otro programa", b.c.PuertoBase));
    return Parar([] {});
  }
  auto log = rutas::bitacoraEn(comun::unir(b.r.Logs, "base-consola.log"));
  auto h = plataforma::Hijo::arrancar(b.Comando(), log);
  if (!h) return tl::unexpected(h.error().envolver("la base no arrancó"));
  std::shared_ptr<plataforma::Hijo> hijo(std::move(*h));
  auto lista = comun::esperarEnEsteHilo(b.EsperarLista(comun::Cancelacion(), std::chrono::seconds(90)));
  if (!lista) {
    hijo->matar();
    hijo->esperarBloqueando();
    return tl::unexpected(lista.error());
  }
  return Parar([b, hijo] {
    if (b.Apagar() && hijo->esperarBloqueando(std::chrono::seconds(60))) return;
    hijo->matar();
    hijo->esperarBloqueando();
  });
}

}  // namespace base
