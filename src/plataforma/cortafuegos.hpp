#pragma once
// The firewall's rules for the web port and discovery (Windows: netsh; POSIX: ufw when active).

#include <string>
#include <vector>


namespace plataforma {

/// The firewall program's argument lists for one rule (Windows: netsh; POSIX: ufw, used only
/// when it is active). Removing: Windows deletes by name; POSIX lists the rules numbered, and
/// ours are deleted by number, whatever their port.
std::vector<std::string> argumentosQuitarRegla(const std::string& nombre);
std::vector<std::string> argumentosAgregarRegla(const std::string& nombre, const std::string& protocolo, int puerto);

}  // namespace plataforma
