/*
 * Turns one base folder into the whole path layout of an installation. The base comes from
 * carpetaBase, and nuevasRutas joins fixed names below it, then lets non-empty settings replace
 * some results. binBase later joins tool names to whatever BinBase ended up as, so an override
 * reaches it too.
 */
#include "rutas/rutas.hpp"

#include <filesystem>
#include <system_error>

#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/sistema.hpp"
#include "rutas/configuracion.hpp"

namespace rutas {

using comun::unir;

namespace {

std::string programaDe(const std::string& nombre) {
  return plataforma::esWindows() ? nombre + ".exe" : nombre;
}

}  // namespace

std::string Rutas::binBase(const std::string& nombre) const { return unir(BinBase, programaDe(nombre)); }

comun::Resultado<std::string> carpetaBase(const std::string& opcion) {
  if (!opcion.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(comun::rutaFS(opcion), ec);
    if (ec) return comun::falla(comun::errorDeSistema("resolver", opcion, ec));
    return unir(comun::textoRuta(abs));
  }
  // Without an option the executable's place decides: /srv/pos/programa/moskela loses its file
  // name, then programa, giving /srv/pos.
  auto exe = plataforma::rutaDelEjecutable();
  if (!exe) return tl::unexpected(exe.error());
  return unir(comun::textoRuta(comun::rutaFS(*exe).parent_path().parent_path()));
}

Rutas nuevasRutas(const std::string& base, const Configuracion& c) {
  Rutas r;
  r.Base = base;
  r.Programa = unir(base, "programa");
  r.Datos = unir(base, "datos");
  r.App = unir(r.Programa, "app");
  r.Pantallas = unir(r.Programa, "pantallas");
  r.PHP = unir(r.Programa, "php", programaDe("php"));
  r.PHPCGI = unir(r.Programa, "php", programaDe("php-cgi"));
  r.PHPIni = unir(r.Programa, "php", "php.ini");
  r.BinBase = unir(r.Programa, "mariadb", "bin");
  r.DatosBase = unir(r.Datos, "base", "datos");
  r.MyIni = unir(r.Datos, "base", "my.ini");
  r.ClienteBase = unir(r.Datos, "base", "cliente.ini");
  r.Env = unir(r.Datos, ".env");
  r.Storage = unir(r.Datos, "storage");
  r.CachePHP = unir(r.Storage, "framework", "opcache");
  r.Logs = unir(r.Datos, "logs");
  r.Respaldos = unir(r.Datos, "respaldos");
  r.Config = unir(r.Datos, "servidor.json");
  r.Secretos = unir(r.Datos, "secretos.json");

  // Overrides come after every derived path is built, so they move nothing else: a replaced PHP
  // still goes with the php.ini path under Programa.
  if (!c.App.empty()) r.App = c.App;
  if (!c.Pantallas.empty()) r.Pantallas = c.Pantallas;
  if (!c.PHP.empty()) r.PHP = c.PHP;
  if (!c.PHPCGI.empty()) r.PHPCGI = c.PHPCGI;
  if (!c.MariaDB.empty()) r.BinBase = c.MariaDB;

  // The lookup is made only for its error code; an error empties PHPIni, which callers read as
  // having no php.ini.
  std::error_code ec;
  (void)std::filesystem::status(comun::rutaFS(r.PHPIni), ec);
  if (ec) r.PHPIni.clear();
  return r;
}

}  // namespace rutas
