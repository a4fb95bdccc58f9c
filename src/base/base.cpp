/*
 * Sets up, starts, probes and stops a private MariaDB server through its own command-line
 * programs. Inicializar lays out the data folder and option files, runs the installer and leaves a
 * start-up SQL file; Comando passes that file to the server for as long as it exists, and
 * EsperarLista deletes it once a query succeeds. The client, the probe and the admin orders reach
 * the server through the connection file that escribirConfiguracion writes, so it must be written
 * before any of them runs and must agree with the server's port and root password.
 */
#include "base/base.hpp"

#include <filesystem>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "comun/aparte.hpp"
#include "comun/duracion.hpp"
#include "comun/red.hpp"
#include "comun/rutas_fs.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/mariadb.hpp"

namespace asio = boost::asio;

namespace base {

using comun::barras;
using comun::recortar;

namespace {

std::string carpetaDe(const std::string& ruta) { return comun::textoRuta(comun::rutaFS(ruta).parent_path()); }

// The clients give up on a server that does not greet them within this many seconds.
const char* const kTiempoDeConexion = "--connect-timeout=5";
// Braced lists of literals inside a coroutine trip GCC 12: this one lives outside.
const std::vector<std::string> kSondeo = {kTiempoDeConexion, "-e", "SELECT 1"};

}  // namespace

// Escapes one character at a time, so text already escaped is not recognised and must not be
// passed twice. For example, a'b\c becomes a''b\\c. The surrounding quotes are left to the caller,
// as in sqlDeArranque.
std::string literalSQL(std::string_view texto) {
  std::string r;
  for (char c : texto) {
    switch (c) {
      case '\\': r += "\\\\"; break;
      case '\'': r += "''"; break;
      case '\0': r += "\\0"; break;
      default: r += c;
    }
  }
  return r;
}

bool Base::Inicializada() const {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path count as "not there" instead of
  // throwing. The data folder alone proves nothing, because Inicializar creates it before the
  // installer runs.
  return std::filesystem::is_directory(comun::rutaFS(comun::unir(r.DatosBase, "mysql")), ec);
}

std::string Base::logBase() const { return comun::unir(r.Logs, "base.log"); }

// Sits in the same folder as my.ini: with conf/my.ini it is conf/arranque.sql. Writing, passing
// and deleting the file all take the path from here, so they cannot drift apart.
std::string Base::archivoDeArranque() const { return comun::unir(carpetaDe(r.MyIni), "arranque.sql"); }

std::string Base::textoMyIni() const {
  std::string t = "[mysqld]\n";
  t += "datadir=" + barras(r.DatosBase) + "\n";
  t += fmt::format("port={}\n", c.PuertoBase);
  // Binds to loopback only, the same address that textoCliente and the probe in EsperarLista
  // connect to.
  t += "bind-address=127.0.0.1\n";
  t += "character-set-server=utf8mb4\n";
  t += "collation-server=utf8mb4_unicode_ci\n";
  t += "innodb_buffer_pool_size=256M\n";
  t += "max_connections=80\n";
  t += "log-error=" + barras(logBase()) + "\n";
  for (const auto& l : plataforma::lineasPropiasMyIni(barras(carpetaDe(r.MyIni)))) t += l + "\n";
  return t;
}

std::string Base::textoCliente() const {
  return fmt::format("[client]\nuser=root\npassword={}\nhost=127.0.0.1\nport={}\nprotocol=TCP\n", s.RootBase, c.PuertoBase);
}

// Each statement takes one line, as the server expects of an --init-file. The text must stay
// repeatable, since the file can be applied again to a database that already has these users,
// hence the IF EXISTS and IF NOT EXISTS forms.
std::string Base::sqlDeArranque() const {
  const std::string root = literalSQL(s.RootBase);
  const std::string pos = literalSQL(s.ClaveBase);
  std::string t;
  auto linea = [&](const std::string& l) { t += l + "\n"; };
  linea(fmt::format("ALTER USER 'root'@'localhost' IDENTIFIED BY '{}';", root));
  linea(fmt::format("ALTER USER IF EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '{}';", root));
  linea(fmt::format("ALTER USER IF EXISTS 'root'@'::1' IDENTIFIED BY '{}';", root));
  // The ALTER above skips this account when it is missing; this creates it, so that root can log
  // in over TCP through 127.0.0.1.
  linea(fmt::format("CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '{}';", root));
  linea("GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;");
  linea(fmt::format("CREATE DATABASE IF NOT EXISTS `{}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;", kNombre));
  linea(fmt::format("CREATE USER IF NOT EXISTS 'pos'@'127.0.0.1' IDENTIFIED BY '{}';", pos));
  linea(fmt::format("CREATE USER IF NOT EXISTS 'pos'@'localhost' IDENTIFIED BY '{}';", pos));
  // New secrets over an existing database: the application's user takes the new password too.
  linea(fmt::format("ALTER USER 'pos'@'127.0.0.1' IDENTIFIED BY '{}';", pos));
  linea(fmt::format("ALTER USER 'pos'@'localhost' IDENTIFIED BY '{}';", pos));
  linea(fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO 'pos'@'127.0.0.1';", kNombre));
  linea(fmt::format("GRANT ALL PRIVILEGES ON `{}`.* TO 'pos'@'localhost';", kNombre));
  linea("FLUSH PRIVILEGES;");
  return t;
}

// Stops at the first failure, so my.ini may already be new while the client file is still the old
// one. Mode 0600 matters most for the client file, which holds the root password in plain text.
comun::Resultado<void> Base::escribirConfiguracion() const {
  if (auto ok = plataforma::crearCarpetas(carpetaDe(r.MyIni)); !ok) return ok;
  for (const auto& carpeta : plataforma::carpetasPropiasBase(barras(carpetaDe(r.MyIni))))
    if (auto ok = plataforma::crearCarpetas(carpeta); !ok) return ok;
  if (auto ok = plataforma::escribirArchivo(r.MyIni, textoMyIni(), 0600); !ok) return ok;
  return plataforma::escribirArchivo(r.ClienteBase, textoCliente(), 0600);
}

comun::Resultado<void> Base::Inicializar() const {
  if (auto ok = plataforma::crearCarpetas(r.DatosBase); !ok) return ok;
  if (auto ok = escribirConfiguracion(); !ok) return ok;
  auto salida = std::make_shared<comun::Memoria>();
  plataforma::Comando instalar{r.binBase("mariadb-install-db"),
                               plataforma::argumentosInstalarBase(barras(r.MyIni), barras(r.DatosBase), s.RootBase, c.PuertoBase),
                               carpetaDe(r.MyIni), {}, 0};
  auto fin = plataforma::ejecutar(instalar, salida);
  // Two failures meet here: the installer could not be run, or it ran and ended badly. Either way
  // its captured output goes into the message.
  if (!fin || !fin->bien()) {
    std::string error = fin ? fin->texto() : fin.error().mensaje();
    return comun::falla(fmt::format("no se pudo crear la base: {}\n{}", error, salida->texto()));
  }
  return escribirArranque();
}

comun::Resultado<void> Base::escribirArranque() const {
  return plataforma::escribirArchivo(archivoDeArranque(), sqlDeArranque(), 0600);
}

plataforma::Comando Base::Comando() const {
  plataforma::Comando cmd;
  cmd.programa = r.binBase("mariadbd");
  // MariaDB programs accept the --defaults options only as the first argument, so anything new
  // goes after this one.
  cmd.argumentos.push_back("--defaults-file=" + barras(r.MyIni));
  std::error_code ec;
  // Decided anew on each call: a command built before escribirArranque would start the server
  // without the new passwords.
  if (std::filesystem::exists(comun::rutaFS(archivoDeArranque()), ec))
    cmd.argumentos.push_back("--init-file=" + barras(archivoDeArranque()));
  cmd.banderas |= plataforma::banderas::detached;
  return cmd;
}

plataforma::Comando Base::cliente(std::vector<std::string> args) const {
  plataforma::Comando cmd;
  cmd.programa = r.binBase("mariadb");
  cmd.argumentos.push_back("--defaults-extra-file=" + barras(r.ClienteBase));
  cmd.argumentos.insert(cmd.argumentos.end(), args.begin(), args.end());
  return cmd;
}

// Each round tries a cheap TCP connection first and launches the client only if that succeeds. The
// last failure is kept for the final message, so a time-out tells what went wrong. A limit of zero
// or less makes no attempt at all.
asio::awaitable<comun::Resultado<void>> Base::EsperarLista(comun::Cancelacion senal,
                                                           std::chrono::steady_clock::duration limite) const {
  auto fin = std::chrono::steady_clock::now() + limite;
  std::optional<comun::Error> ultimo;
  while (std::chrono::steady_clock::now() < fin) {
    if (senal.cancelada()) co_return comun::falla("se canceló la espera");
    auto conexion = co_await comun::probarConexion("127.0.0.1", c.PuertoBase, std::chrono::seconds(1));
    if (!conexion) {
      ultimo = conexion.error();
    } else {
      // A program that takes the connection and says nothing would hold the client for good:
      // the client gives up connecting after its own time-out, and the run is cut at the wait's
      // deadline or at the stop, whichever comes first.
      auto salida = std::make_shared<comun::Memoria>();
      // The connection probe may use up what was left, so the remainder is held to at least 1 ms.
      // With a limit of 5 s and 4.8 s gone, the client gets 200 ms.
      auto resta = std::max<std::chrono::steady_clock::duration>(fin - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
      auto r = co_await plataforma::ejecutarHasta(cliente(kSondeo), salida, resta, senal);
      // Success means that the login with the connection file worked, not merely that the port is
      // open. Only then may the start-up file, which holds the passwords, be removed.
      if (r && r->fin && r->fin->bien()) {
        (void)plataforma::borrar(archivoDeArranque());
        co_return comun::Resultado<void>();
      }
      if (r && r->cancelada) co_return comun::falla("se canceló la espera");
      // Three cases: the client could not be run, it ended with a failure, or it was cut at the
      // deadline and has no end state.
      std::string motivo = !r ? r.error().mensaje() : r->fin ? r->fin->texto() : "la consulta de prueba no terminó";
      ultimo = comun::Error(fmt::format("{}: {}", motivo, recortar(salida->texto())));
    }
    // While the port still refuses, it is tried again soon (a refused connection costs next to
    // nothing, and the server takes its first connections a moment after it starts); after a
    // failed query, half a second.
    const auto paso = conexion ? std::chrono::milliseconds(500) : std::chrono::milliseconds(20);
    if (!co_await comun::dormir(senal, paso)) co_return comun::falla("se canceló la espera");
  }
  co_return comun::falla(fmt::format("la base no contestó en {}: {} (revisa {})", comun::textoDuracion(limite),
                                     ultimo ? ultimo->mensaje() : "<nil>", logBase()));
}

namespace {

// One order of mariadb-admin to the running server. Bounded like every wait for a child: a
// server that never answers is then stopped by force.
comun::Resultado<void> ordenar(const rutas::Rutas& r, const char* orden) {
  // The connection file comes first, as these programs require, and the order itself last.
  plataforma::Comando cmd{r.binBase("mariadb-admin"), {"--defaults-extra-file=" + barras(r.ClienteBase), kTiempoDeConexion, orden},
                          "", {}, 0};
  auto fin = plataforma::ejecutar(cmd, nullptr, nullptr, std::chrono::seconds(60));
  if (!fin) return tl::unexpected(fin.error());
  // A client that ran but was refused is an error too, so success means that mariadb-admin itself
  // ended well.
  if (!fin->bien()) return comun::falla(fin->texto());
  return {};
}

}  // namespace

comun::Resultado<void> Base::ReabrirLog() const { return ordenar(r, "flush-error-log"); }

comun::Resultado<void> Base::Apagar() const { return ordenar(r, "shutdown"); }

}  // namespace base
