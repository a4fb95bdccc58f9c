#include "plataforma/mariadb.hpp"

#include <unistd.h>

#include <functional>

#include <fmt/format.h>

namespace plataforma {

std::vector<std::string> lineasPropiasMyIni(const std::string& carpeta) {
  std::vector<std::string> l;
  // A Unix socket path holds at most 107 bytes; a longer folder gets one in /tmp named after it.
  std::string socket = carpeta + "/mariadb.sock";
  if (socket.size() > 107) socket = fmt::format("/tmp/moskela-{:016x}.sock", std::hash<std::string>{}(carpeta));
  l.push_back("socket=" + socket);
  l.push_back("tmpdir=" + carpeta + "/tmp");
  if (::geteuid() == 0) l.push_back("user=root");
  return l;
}

std::vector<std::string> carpetasPropiasBase(const std::string& carpeta) { return {carpeta + "/tmp"}; }

std::vector<std::string> argumentosInstalarBase(const std::string& myIni, const std::string& datosBase,
                                                const std::string&, int) {
  // Debian's script passes options it does not know to a bootstrap server that then fails, and
  // ignores --port: it reads the port from the option file; the root password comes with the
  // start-up file at the first start. It also splits paths at blanks (the base folder may hold
  // some): it runs in the option file's folder and gets the bare name, and an empty --user keeps
  // it from its own chown of the data folder (the server's user=root line still holds).
  return {"--defaults-file=" + myIni.substr(myIni.find_last_of('/') + 1), "--datadir=" + datosBase, "--user=",
          "--skip-test-db", "--auth-root-socket-user=root"};
}

}  // namespace plataforma
