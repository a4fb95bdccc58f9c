#pragma once
// The few system calls whose failures the program must survive, as one seam that tests use (as
// Envoy's OsSysCalls): the code that makes them asks here first, and a test makes the next ones
// fail with the error of its choice (a full disk, no descriptors left, an interrupted call)
// without filling a disk or using up the process's descriptors. Asked by the portable code (the
// web's body files and listener) and by the POSIX implementation; Windows' has its own codes
// and is not.

namespace plataforma {

enum class Llamada {
  crearTemporal,  ///< a new file: a request body, an atomic file's temporary copy
  escribir,       ///< a write to a request body's file
  aceptar,        ///< a connection taken by the web's listener
  pidfd,          ///< the descriptor that tells when a child ends (Linux)
  renombrar,      ///< the rename that puts an atomic file in place
  enviar,         ///< a socket write that does not wait (POSIX)
};

/// From now on the next `veces` calls of `l` fail with `error` (an errno value: ENOSPC, EMFILE,
/// EINTR...) instead of being made. For tests; from any thread.
void fallarProximas(Llamada l, int error, int veces = 1);

/// The failure due for this call of `l`, taking it (0: none, make the call). One relaxed atomic
/// load when no failure is armed.
int fallaDe(Llamada l);

}  // namespace plataforma
