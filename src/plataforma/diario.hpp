#pragma once
// The system's own logs: the journal that mirrors the service's lines, and the system log
// that takes its failures.

#include <string>

#include "comun/escritor.hpp"

namespace plataforma {

/// Where the running service's log lines are mirrored for the system's log, with their
/// priorities: systemd's journal when the service's standard error is its stream
/// (JOURNAL_STREAM names it); nothing otherwise (Windows: the event log takes only `avisar`).
comun::EscritorPtr diarioDelSistema();

/// Writes "Punto de venta: <mensaje>" as an error to the system's log (Windows' event log under
/// the source "PuntoDeVenta"; syslog with the ident "PuntoDeVenta"). Reports nothing.
void avisar(const std::string& mensaje);

}  // namespace plataforma
