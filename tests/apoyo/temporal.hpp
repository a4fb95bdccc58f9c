/*
 * Gives a test its own directory under the system's temporary folder, made on construction and
 * deleted on destruction.
 */
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "comun/rutas_fs.hpp"

/// A fresh folder for one test, removed with everything in it at the end.
class CarpetaTemporal {
 public:
  CarpetaTemporal() {
    std::random_device rd;
    ruta_ = std::filesystem::temp_directory_path() / ("moskela-prueba-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(ruta_);
    ruta_ = std::filesystem::canonical(ruta_);
  }
  ~CarpetaTemporal() {
    std::error_code ec;
    // Owner permissions come back on the folder first, since removal fails inside one a test made
    // read-only; the error code keeps the destructor from throwing.
    std::filesystem::permissions(ruta_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(ruta_, ec);
  }
  std::string ruta() const { return comun::textoRuta(ruta_); }
  std::string operator/(const std::string& resto) const { return comun::textoRuta(ruta_ / comun::rutaFS(resto)); }
  const std::filesystem::path& fs() const { return ruta_; }

 private:
  std::filesystem::path ruta_;
};
