/*
 * Takes an installation from bare folders to a migrated database, and links an installed one with
 * the cloud. The steps run in a fixed order because later ones use what earlier ones settled:
 * ports and passwords go to their own files, then into the .env, and only then is the database
 * brought up for the application's commands. The first error ends the run and is handed back.
 */
#include "instalar/instalar.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/base.hpp"
#include "comun/rutas_fs.hpp"
#include "instalar/entorno.hpp"
#include "rutas/entorno.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/php.hpp"
#include "plataforma/red.hpp"
#include "rutas/php.hpp"

namespace instalar {

Sondas sondasReales() { return {plataforma::webLibre, plataforma::puertoLibre}; }

rutas::Configuracion elegirPuertos(const comun::EscritorPtr& progreso, rutas::Configuracion c, const Sondas& sondas) {
  if (!sondas.webLibre(c.PuertoWeb)) {
    for (int p : kPuertosWeb) {
      // The configured port was just found taken, so it is not probed again. If no candidate is
      // free, the setting stays as it was and nothing is told.
      if (p == c.PuertoWeb || !sondas.webLibre(p)) continue;
      progreso->escribir(fmt::format("El puerto {} ya lo usa otro programa: el punto de venta queda en el {}.\n", c.PuertoWeb, p));
      c.PuertoWeb = p;
      break;
    }
  }
  if (!sondas.puertoLibre(c.PuertoBase)) {
    // Tries the 19 ports that follow: from 3307, that is 3308 to 3326. With none free, the
    // configured port stays.
    for (int p = c.PuertoBase + 1; p < c.PuertoBase + 20; ++p) {
      if (!sondas.puertoLibre(p)) continue;
      progreso->escribir(fmt::format("El puerto {} ya lo usa otro programa: la base queda en el {}.\n", c.PuertoBase, p));
      c.PuertoBase = p;
      break;
    }
  }
  return c;
}

namespace {

// With APP_ENV=production these Laravel commands ask for confirmation; --force skips the question
// and --no-interaction keeps them from waiting for an answer.
const std::vector<std::string> kGenerarLlave = {"key:generate", "--force", "--no-interaction"};
const std::vector<std::string> kMigrar = {"migrate", "--force", "--no-interaction"};

comun::Resultado<void> pasos(const comun::EscritorPtr& progreso, const rutas::Rutas& r, rutas::Configuracion& c,
                             const Sondas& sondas) {
  for (const auto& carpeta : {r.Datos, r.Logs, r.Respaldos, comun::textoRuta(comun::rutaFS(r.MyIni).parent_path()),
                              comun::unir(r.Storage, "app", "public"), comun::unir(r.Storage, "framework", "cache", "data"),
                              comun::unir(r.Storage, "framework", "sessions"), comun::unir(r.Storage, "framework", "views"),
                              comun::unir(r.Storage, "logs"), r.CachePHP})
    if (auto ok = plataforma::crearCarpetas(carpeta); !ok) return ok;

  if (auto ok = rutas::prepararPHPIni(r); !ok) return comun::falla("no se pudo preparar el php.ini: " + ok.error().mensaje());

  std::error_code ec;
  auto estado = std::filesystem::status(comun::rutaFS(r.Config), ec);
  // Ports are chosen only when the file is known not to exist; a status that cannot be read does
  // not count. On a repeat run, a running installation holds its own ports, and they would look
  // taken.
  if (estado.type() == std::filesystem::file_type::not_found) {
    c = elegirPuertos(progreso, c, sondas);
    if (auto ok = rutas::guardarJSON(r.Config, rutas::jsonDe(c)); !ok) return ok;
  }

  bool nuevas = false;
  rutas::Secretos s;
  if (auto leidos = rutas::leerSecretos(r.Secretos)) {
    s = *leidos;
  } else {
    s.RootBase = rutas::clave(24);
    s.ClaveBase = rutas::clave(24);
    // Saved before the database is made with them, so that if a later step fails the next run
    // reads back the same passwords.
    if (auto ok = rutas::guardarJSON(r.Secretos, rutas::jsonDe(s)); !ok) return ok;
    nuevas = true;
  }

  base::Base b{r, c, s};
  if (b.Inicializada()) {
    if (auto ok = b.escribirConfiguracion(); !ok) return ok;
    // New passwords over a database made with the old ones: its next start must learn them, or
    // the installation is locked out of its own data.
    if (nuevas)
      if (auto ok = b.escribirArranque(); !ok) return ok;
  } else {
    progreso->escribir("Creando la base de datos…\n");
    if (auto ok = b.Inicializar(); !ok) return ok;
  }

  if (auto ok = prepararEnv(r.Env, s, c); !ok) return ok;
  // The application runs as a user of its own from its first command on.
  if (auto ok = plataforma::crearUsuarioDePHP(); !ok) return ok;
  // Comes after the .env is written, since that file is created with mode 0600 and the
  // application's own user has to read it.
  if (auto ok = plataforma::darAccesoAPHP(r.Datos, r.Env, r.Storage); !ok) return ok;

  // From here on, each way out has to call parar first, on failure as well as success.
  auto parar = base::baseTemporal(b);
  if (!parar) return comun::falla(parar.error());
  // An existing key is kept: what Laravel encrypted with it could not be read with a new one.
  if (rutas::valorEnv(r.Env, "APP_KEY").empty()) {
    if (auto ok = rutas::correrArtisan(progreso, kGenerarLlave, r); !ok) {
      (*parar)();
      return ok;
    }
  }
  progreso->escribir("Poniendo al día la estructura de la base…\n");
  auto migrado = rutas::correrArtisan(progreso, kMigrar, r);
  (*parar)();
  return migrado;
}

}  // namespace

std::pair<rutas::Configuracion, comun::Resultado<void>> instalar(const comun::EscritorPtr& progreso, const rutas::Rutas& r,
                                                                 rutas::Configuracion c, const Sondas& sondas) {
  // pasos changes c through its reference, so the pair is built only after it returns; the ports
  // chosen then reach the caller even when a later step failed.
  auto hecho = pasos(progreso, r, c, sondas);
  return {c, hecho};
}

comun::Resultado<void> enlazar(const std::string& nube, const std::string& llave, bool forzar,
                               const comun::EscritorPtr& salida, const rutas::Rutas& r, const rutas::Configuracion& c) {
  // Unlike the installation, this makes no new passwords when the secrets cannot be read: it stops
  // before touching the database.
  auto s = rutas::leerSecretos(r.Secretos);
  if (!s) return comun::falla(fmt::format("falta {}: corre primero la instalación", r.Secretos));
  if (auto ok = plataforma::darAccesoAPHP(r.Datos, r.Env, r.Storage); !ok) return ok;
  base::Base b{r, c, *s};
  auto parar = base::baseTemporal(b);
  if (!parar) return comun::falla(parar.error());
  std::vector<std::string> args = {"pos:enlazar", nube, llave, "--no-interaction"};
  if (forzar) args.push_back("--forzar");
  auto hecho = rutas::correrArtisan(salida, args, r, 2);
  (*parar)();
  return hecho;
}

}  // namespace instalar
