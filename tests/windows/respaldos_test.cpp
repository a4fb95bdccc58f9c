// Backups on Windows, the file handling alone: the dump of a stand-in for MariaDB for Windows's
// mariadb-dump.exe (which does not run here) compressed into the backups folder under its
// partial name, renamed over a backup of the same minute, the oldest pruned, and a failed dump
// that leaves the folder as it was.
#include <gtest/gtest.h>

#include <windows.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "apoyo/temporal.hpp"
#include "apoyo/windows.hpp"
#include "base/base.hpp"
#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "rutas/configuracion.hpp"

namespace fs = std::filesystem;
using apoyo::rutaWindows;

namespace {

std::set<std::string> contenido(const fs::path& carpeta) {
  std::set<std::string> r;
  for (auto& e : fs::directory_iterator(carpeta)) r.insert(e.path().filename().string() + ":" + std::to_string(fs::file_size(e)));
  return r;
}

std::string descomprimido(const fs::path& p) {
  gzFile g = gzopen_w(p.wstring().c_str(), "rb");
  if (!g) return "(no abre)";
  std::string r;
  char buf[4096];
  for (int n; (n = gzread(g, buf, sizeof buf)) > 0;) r.append(buf, static_cast<std::size_t>(n));
  gzclose(g);
  return r;
}

struct ConSustituto {
  CarpetaTemporal t;
  base::Base b;
  ConSustituto() {
    const fs::path base = t.fs() / "Punto de Venta";
    fs::create_directories(base / "programa" / "mariadb" / "bin");
    fs::create_directories(base / "datos");
    fs::copy_file(rutaWindows(SUSTITUTO_EXE), base / "programa" / "mariadb" / "bin" / "mariadb-dump.exe");
    b.r = rutas::nuevasRutas(base.string(), b.c);
    b.s = rutas::Secretos{rutas::clave(24), rutas::clave(24)};
    fs::create_directories(comun::rutaFS(b.r.ClienteBase).parent_path());
    EXPECT_TRUE(plataforma::escribirArchivo(b.r.ClienteBase, b.textoCliente(), 0600));
  }
};

}  // namespace

TEST(RespaldosConSustitutoDeMariaDB, GuardaReemplazaPodaYUnaFallaNoDejaNada) {
  ConSustituto s;
  const fs::path carpeta = fs::path(s.b.r.Respaldos);
  fs::create_directories(carpeta);
  for (int i = 1; i <= 20; ++i) std::ofstream(carpeta / fmt::format("pos-2020-01-{:02d}-0230.sql.gz", i)) << "viejo";
  std::ofstream(carpeta / "notas.txt") << "de la tienda";
  // Left by a backup cut hours ago: the next one removes it.
  const fs::path cortado = carpeta / ".pos-2020-01-01-0230.sql.gz.parcial";
  std::ofstream(cortado) << "a medias";
  fs::last_write_time(cortado, fs::file_time_type::clock::now() - std::chrono::hours(3));

  auto r = s.b.Respaldar(14);
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(descomprimido(fs::path(comun::rutaFS(*r))), "-- volcado del sustituto\n");
  EXPECT_FALSE(fs::exists(cortado));
  // A second one in the same minute takes the first one's place.
  auto otra = s.b.Respaldar(14);
  ASSERT_TRUE(otra) << otra.error().mensaje();
  EXPECT_EQ(*otra, *r);
  std::set<std::string> nombres;
  for (auto& e : fs::directory_iterator(carpeta)) nombres.insert(e.path().filename().string());
  std::set<std::string> esperados{"notas.txt", fs::path(comun::rutaFS(*r)).filename().string()};
  for (int i = 8; i <= 20; ++i) esperados.insert(fmt::format("pos-2020-01-{:02d}-0230.sql.gz", i));
  EXPECT_EQ(nombres, esperados);

  // A dump that fails: the error says why, and the backup of this minute stays as it was.
  const auto antes = contenido(carpeta);
  SetEnvironmentVariableW(L"MOSKELA_SUSTITUTO_FALLA", L"dump");
  auto mala = s.b.Respaldar(14);
  SetEnvironmentVariableW(L"MOSKELA_SUSTITUTO_FALLA", nullptr);
  ASSERT_FALSE(mala);
  EXPECT_EQ(mala.error().mensaje().rfind("el respaldo falló: exit status 2 <nil> <nil> ", 0), 0u) << mala.error().mensaje();
  EXPECT_NE(mala.error().mensaje().find("Access denied"), std::string::npos);
  EXPECT_EQ(contenido(carpeta), antes);
  EXPECT_EQ(descomprimido(fs::path(comun::rutaFS(*r))), "-- volcado del sustituto\n");
}
