// moskela: the branch server of the point of sale. One command word per run.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/base.hpp"
#include "comun/error.hpp"
#include "comun/opciones.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/consola.hpp"
#include "plataforma/sistema.hpp"
#include "rutas/configuracion.hpp"

namespace {

const char* const kVersion = MOSKELA_VERSION;

const char* const kUso =
    "Servidor de la sucursal (punto de venta)\n"
    "\n"
    "  moskela instalar            deja todo listo y arranca el servicio\n"
    "  moskela enlazar URL LLAVE   baja todo de la nube (la llave la da «Negocio» en la nube)\n"
    "  moskela estado              cómo está\n"
    "  moskela iniciar | detener   el servicio\n"
    "  moskela respaldar           una copia de la base ahora\n"
    "  moskela correr              todo en esta ventana (lo mismo que hace el servicio)\n"
    "  moskela desinstalar         quita el servicio; los datos se quedan\n"
    "  moskela puerto              en qué puerto quedó la web\n"
    "  moskela actualizar          instala ya la versión nueva (si no, se instala sola de madrugada)\n"
    "\n"
    "  --carpeta C:\\PuntoDeVenta        si no está arriba de la carpeta del programa\n";

void escribir(const comun::EscritorPtr& w, std::string_view t) { w->escribir(t); }

[[noreturn]] void uso() {
  escribir(plataforma::errorEstandar(), kUso);
  std::exit(2);
}

/// Every failed command ends here: "Error: <mensaje>" on standard error, exit code 1.
[[noreturn]] void fallar(const comun::Error& e) {
  escribir(plataforma::errorEstandar(), "Error: " + e.mensaje() + "\n");
  std::exit(1);
}

/// Asks on standard output and reads one line; an empty answer, or no input, gives `omision`.
[[maybe_unused]] std::string preguntar(const std::string& texto, const std::string& omision) {
  escribir(plataforma::salidaEstandar(), texto);
  std::string linea;
  if (!std::getline(std::cin, linea)) return omision;
  linea = comun::recortar(linea);
  return linea.empty() ? omision : linea;
}

const std::vector<comun::DefOpcion> kOpciones = {
    {"carpeta", false, "dónde está instalado (por omisión, arriba de la carpeta del programa)"},
    {"forzar", true, "al enlazar: borra lo de este servidor y baja todo de nuevo"},
};

int respaldar(const rutas::Rutas& r, const rutas::Configuracion& c) {
  auto s = rutas::leerSecretos(r.Secretos);
  if (!s) fallar(comun::Error(fmt::format("falta {}: corre primero la instalación", r.Secretos)));
  base::Base b{r, c, *s};
  auto parar = base::baseTemporal(b);
  if (!parar) fallar(parar.error());
  auto respaldo = b.Respaldar(14);
  (*parar)();
  if (!respaldo) fallar(respaldo.error());
  escribir(plataforma::salidaEstandar(), "Respaldo: " + *respaldo + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  plataforma::prepararConsola();
  std::vector<std::string> args = plataforma::argumentosDelPrograma(argc, argv);
  if (args.empty()) uso();

  const std::string palabra = args[0];
  comun::Opciones op =
      comun::leerOpciones(kOpciones, comun::opcionesPrimero(std::vector<std::string>(args.begin() + 1, args.end())));
  if (op.estado == comun::Opciones::Estado::ayuda) {
    escribir(plataforma::errorEstandar(), comun::textoDeOpciones(palabra, kOpciones));
    return 0;
  }
  if (op.estado == comun::Opciones::Estado::error) {
    escribir(plataforma::errorEstandar(), op.mensaje + "\n" + comun::textoDeOpciones(palabra, kOpciones));
    return 2;
  }

  if (palabra == "version") {
    escribir(plataforma::salidaEstandar(), std::string(kVersion) + "\n");
    return 0;
  }

  auto carga = rutas::cargar(op.texto("carpeta"));
  if (!carga) fallar(carga.error());
  const auto& [r, c] = *carga;

  if (palabra == "puerto") {
    escribir(plataforma::salidaEstandar(), std::to_string(c.PuertoWeb));
    return 0;
  }
  if (palabra == "respaldar") return respaldar(r, c);
  uso();
}
