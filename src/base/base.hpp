#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "comun/cancelacion.hpp"
#include "comun/error.hpp"
#include "plataforma/proceso.hpp"
#include "rutas/configuracion.hpp"
#include "rutas/rutas.hpp"

namespace base {

/// The application's database.
inline constexpr const char* kNombre = "pos";

/// The private MariaDB instance of one installation: layout, settings and secrets in one record
/// that carries every operation. It holds no mutable state: copies may be used from any thread.
struct Base {
  rutas::Rutas r;
  rutas::Configuracion c;
  rutas::Secretos s;

  /// Whether the instance exists (its system schema folder "mysql" is in `DatosBase`).
  bool Inicializada() const;

  /// Creates the instance: data folder, option files, mariadb-install-db, start-up file.
  /// The server is not started; its first start applies the start-up file.
  comun::Resultado<void> Inicializar() const;

  /// Writes both option files (my.ini, cliente.ini) from the settings and secrets.
  comun::Resultado<void> escribirConfiguracion() const;

  /// Writes the start-up file, which the next start applies (passwords, database, users).
  comun::Resultado<void> escribirArranque() const;
  std::string archivoDeArranque() const;
  std::string sqlDeArranque() const;
  std::string textoMyIni() const;
  std::string textoCliente() const;

  /// A fresh command that starts the server (with --init-file while the start-up file exists).
  plataforma::Comando Comando() const;

  /// Waits until the server answers "SELECT 1", at most `limite`, or until `senal` is cancelled;
  /// the first answer removes the start-up file. Runs on the caller's executor without blocking
  /// it; each probe's client is cut at the wait's deadline or at the cancellation, so the wait
  /// never outlasts its bound by more than a moment.
  boost::asio::awaitable<comun::Resultado<void>> EsperarLista(comun::Cancelacion senal,
                                                              std::chrono::steady_clock::duration limite) const;

  /// The command-line client with `args` after its connection file.
  plataforma::Comando cliente(std::vector<std::string> args) const;

  /// Asks the running server to shut down in order; returns when mariadb-admin has finished, at
  /// most a minute later (it is killed then, and the error says so). Blocks the calling thread.
  comun::Resultado<void> Apagar() const;

  /// Asks the running server to open its error log again by its name (after a rotation);
  /// bounded like `Apagar`. Blocks the calling thread.
  comun::Resultado<void> ReabrirLog() const;

  /// Makes a compressed dump of the database in `Respaldos` and keeps the newest `conservar`
  /// backups. Blocks the calling thread; the dump streams through gzip to the file.
  comun::Resultado<std::string> Respaldar(int conservar) const;

  /// Deletes the oldest "pos-*.sql.gz" beyond `conservar`; failures are ignored.
  void podarRespaldos(int conservar) const;

  /// The server's own error log.
  std::string logBase() const;
};

/// Undoes what `baseTemporal` did.
using Parar = std::function<void()>;

/// A database for one console command: a server of its own when the port is free (stopped by
/// the returned action), or the one already answering there (left running).
comun::Resultado<Parar> baseTemporal(const Base& b);

/// Text for the SQL string literal between single quotes.
std::string literalSQL(std::string_view texto);

}  // namespace base
