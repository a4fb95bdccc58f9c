#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>
#include <cstdint>
#include <string>
#include <vector>

#include "comun/error.hpp"

namespace plataforma {

/// The running executable's full path with symbolic links resolved.
comun::Resultado<std::string> rutaDelEjecutable();

/// Fills `n` bytes from the operating system's cryptographic random source.
comun::Resultado<void> bytesAlAzar(unsigned char* destino, std::size_t n);

/// The computer's host name; empty when it cannot be read.
std::string nombreDelEquipo();

/// The program's arguments after its name, as UTF-8 (Windows reads its wide command line).
std::vector<std::string> argumentosDelPrograma(int argc, char** argv);

/// True on Windows: program names end in ".exe" there.
bool esWindows();

/// Writing to a closed pipe or socket becomes an error of that write instead of ending the
/// program (POSIX: SIGPIPE is ignored; children get the default back). Nothing on Windows.
/// Called at the program's start.
void ignorarTuberiasRotas();

/// Marks a socket of ours as never to be inherited by a child. Windows creates sockets
/// inheritable, and a child started while the socket is open would hold it (its start names the
/// handles it may inherit, but not every system honours that list); POSIX closes everything but
/// the three streams in every child, so nothing is needed there.
void sinHerencia(std::uintptr_t socket);

/// Raises the process's limit of open descriptors to the most the system allows it, and returns
/// the limit now in force (POSIX: the soft limit up to the hard one; children get the old soft
/// limit back, as programs written for select() expect). Windows has no such limit: a fixed
/// figure that the server sizes its caps by.
std::size_t subirLimiteDeDescriptores();

/// How many processors this process may keep busy at once, at least 1: those its affinity
/// allows (taskset, a service's CPUAffinity=), no more than its control group's CPU quota
/// allows, rounded up (systemd's CPUQuota=, a container's limit; Linux, cgroup v1 and v2).
/// What the event loops are sized by: more loops than that only wait for each other.
unsigned procesadoresUsables();

/// Gives memory that the allocator keeps free back to the system (glibc keeps what a peak of
/// connections used). Nothing where the allocator does that itself.
void devolverMemoriaLibre();

/// `t` in the computer's local time.
std::tm horaLocal(std::time_t t);
/// How far the local time is ahead of UTC at `t`, in seconds (negative west of Greenwich).
long desfaseUTC(std::time_t t);

/// Where this system's installers are published below the cloud's address ("/instaladores/",
/// Linux "/instaladores/linux/"), and their extension (".exe", ".deb"): a Windows installer
/// never reaches a Linux server, nor the other way round.
std::string_view canalDeInstaladores();
std::string_view extensionDeInstalador();

}  // namespace plataforma
