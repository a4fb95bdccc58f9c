#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base.hpp"
#include "comun/aparte.hpp"
#include "plataforma/archivos.hpp"
#include "apoyo/puertos.hpp"
#include "rutas/configuracion.hpp"
#include "apoyo/temporal.hpp"

/// An installation in a temporary folder whose MariaDB folder links to Debian's programs, with
/// a free database port and fresh secrets. Its path holds blanks, as "C:\Program Files" does.
struct InstalacionDePrueba {
  CarpetaTemporal t;
  std::filesystem::path base = t.fs() / "Punto de Venta";
  base::Base b;

  InstalacionDePrueba() {
    namespace fs = std::filesystem;
    // Servers started by a test die with it, even when the test crashes.
    (void)plataforma::prepararHijos();
    fs::path bin = base / "programa" / "mariadb" / "bin";
    fs::create_directories(bin);
    for (auto [nombre, donde] : {std::pair{"mariadbd", "/usr/sbin"}, {"mariadb", "/usr/bin"}, {"mariadb-admin", "/usr/bin"},
                                 {"mariadb-dump", "/usr/bin"}, {"mariadb-install-db", "/usr/bin"}})
      fs::create_symlink(fs::path(donde) / nombre, bin / nombre);
    fs::create_directories(base / "datos");
    b.c.PuertoBase = puertoLibreCualquiera();
    b.r = rutas::nuevasRutas(base.string(), b.c);
    b.s = rutas::Secretos{rutas::clave(24), rutas::clave(24)};
  }

  void guardarConfiguracion() {
    ASSERT_TRUE(rutas::guardarJSON(b.r.Config, rutas::jsonDe(b.c)));
    ASSERT_TRUE(rutas::guardarJSON(b.r.Secretos, rutas::jsonDe(b.s)));
  }

  /// Runs an SQL text with the client as root; its output, or the error.
  comun::Resultado<std::string> sql(const std::string& texto) const {
    auto salida = std::make_shared<comun::Memoria>();
    auto fin = plataforma::ejecutar(b.cliente({"--batch", "--skip-column-names", "-e", texto}), salida);
    if (!fin) return tl::unexpected(fin.error());
    if (!fin->bien()) return comun::falla(fin->texto() + ": " + salida->texto());
    return salida->texto();
  }
};

/// A database server of the installation started by the test, stopped and waited for at the end.
struct ServidorDePrueba {
  std::unique_ptr<plataforma::Hijo> hijo;
  const base::Base& b;

  explicit ServidorDePrueba(const base::Base& b_) : b(b_) {
    auto h = plataforma::Hijo::arrancar(b.Comando(), rutas::bitacoraEn(b.r.Logs + "/base-consola.log"));
    if (h) hijo = std::move(*h);
  }
  /// Waits in pieces, so that a server that ended at its start fails the wait at once, with the
  /// end of its log (which goes with the test's folder), not after the whole limit.
  comun::Resultado<void> esperar(std::chrono::seconds limite = std::chrono::seconds(90)) {
    auto fin = std::chrono::steady_clock::now() + limite;
    for (;;) {
      auto r = comun::esperarEnEsteHilo(b.EsperarLista(comun::Cancelacion(), std::chrono::seconds(2)));
      if (r || !hijo) return r;
      if (auto termino = hijo->esperarBloqueando(std::chrono::milliseconds(0))) {
        std::string log = plataforma::leerArchivo(b.logBase()).value_or("");
        if (log.size() > 2000) log.erase(0, log.size() - 2000);
        return comun::falla("la base terminó al arrancar (" + termino->texto() + "); su bitácora termina así:\n" + log);
      }
      if (std::chrono::steady_clock::now() >= fin) return r;
    }
  }
  ~ServidorDePrueba() {
    if (!hijo) return;
    if (!b.Apagar() || !hijo->esperarBloqueando(std::chrono::seconds(60))) hijo->matar();
    hijo->esperarBloqueando();
  }
};
