// Backups and the console database against Debian's real MariaDB.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "apoyo/instalacion.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/red.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A snapshot of a folder as "name:size" entries, such as "notas.txt:5" for a file `tocar` wrote
// with its default text. Two snapshots differ when a file was added, removed or resized; a missing
// folder gives an empty set.
std::set<std::string> contenido(const fs::path& carpeta) {
  std::set<std::string> r;
  if (!fs::exists(carpeta)) return r;
  for (auto& e : fs::directory_iterator(carpeta)) r.insert(e.path().filename().string() + ":" + std::to_string(fs::file_size(e)));
  return r;
}

void tocar(const fs::path& p, const std::string& texto = "viejo") { std::ofstream(p) << texto; }

}  // namespace

// One server and one table serve the whole suite, while the backup folder is removed before each
// test, so a test counts only the files it made itself.
class Respaldos : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    inst = new InstalacionDePrueba();
    auto ok = inst->b.Inicializar();
    ASSERT_TRUE(ok) << ok.error().mensaje();
    servidor = new ServidorDePrueba(inst->b);
    auto lista = servidor->esperar();
    ASSERT_TRUE(lista) << lista.error().mensaje();
    auto creado = inst->sql(
        "CREATE TABLE pos.productos (id INT PRIMARY KEY, nombre VARCHAR(40)) ENGINE=InnoDB;"
        "INSERT INTO pos.productos VALUES (1, 'café'), (2, 'pan dulce'), (3, 'leche <entera> & \\'fresca\\'');");
    ASSERT_TRUE(creado) << creado.error().mensaje();
  }
  static void TearDownTestSuite() {
    // The server goes first: it holds a reference to the installation's `b` and uses it to shut
    // down.
    delete servidor;
    delete inst;
  }
  void SetUp() override {
    fs::remove_all(inst->b.r.Respaldos);
  }
  static InstalacionDePrueba* inst;
  static ServidorDePrueba* servidor;
};
InstalacionDePrueba* Respaldos::inst = nullptr;
ServidorDePrueba* Respaldos::servidor = nullptr;

TEST_F(Respaldos, UnRespaldoRealSeRestaura) {
  auto r = inst->b.Respaldar(14);
  ASSERT_TRUE(r) << r.error().mensaje();
  std::string nombre = fs::path(*r).filename().string();
  // The date in the name changes with each run, so only its length and prefix are compared.
  EXPECT_EQ(nombre.size(), std::string("pos-2026-03-05-0230.sql.gz").size());
  EXPECT_EQ(nombre.rfind("pos-", 0), 0u);
  EXPECT_EQ(fs::path(*r).parent_path(), fs::path(inst->b.r.Respaldos));
  EXPECT_EQ(fs::status(*r).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(contenido(inst->b.r.Respaldos).size(), 1u) << "no partial file left";

  // With the database dropped, the rows read below can only come from the backup. The client is
  // given no database name, so the dump itself has to create and select `pos`.
  ASSERT_TRUE(inst->sql("DROP DATABASE pos"));
  // "sh" fills $0, so the backup, the client and its option file become $1, $2 and $3. Passed as
  // quoted arguments, their paths survive the blanks in "Punto de Venta". The pipeline's exit
  // status is that of the client, its last command.
  auto restaurar = plataforma::ejecutar(
      plataforma::Comando{"/bin/sh", {"-c", "zcat \"$1\" | \"$2\" \"--defaults-extra-file=$3\"", "sh", *r,
                                       inst->b.r.binBase("mariadb"), inst->b.r.ClienteBase}, "", {}, 0},
      nullptr);
  ASSERT_TRUE(restaurar);
  ASSERT_TRUE(restaurar->bien()) << restaurar->texto();
  auto filas = inst->sql("SELECT id, nombre FROM pos.productos ORDER BY id");
  ASSERT_TRUE(filas) << filas.error().mensaje();
  EXPECT_EQ(*filas, "1\tcafé\n2\tpan dulce\n3\tleche <entera> & 'fresca'\n");
}

TEST_F(Respaldos, PodaDejaLosCatorceMasNuevos) {
  fs::path carpeta = inst->b.r.Respaldos;
  fs::create_directories(carpeta);
  for (int i = 1; i <= 20; ++i) tocar(carpeta / fmt::format("pos-2020-01-{:02d}-0230.sql.gz", i));
  // These three names do not have the form of a backup, so pruning must neither delete them nor
  // count them among the 14.
  tocar(carpeta / "notas.txt");
  tocar(carpeta / "pos-manual.sql");
  tocar(carpeta / "otro-2019-01-01-0000.sql.gz");
  auto r = inst->b.Respaldar(14);
  ASSERT_TRUE(r) << r.error().mensaje();
  std::set<std::string> nombres;
  for (auto& e : fs::directory_iterator(carpeta)) nombres.insert(e.path().filename().string());
  std::set<std::string> esperados{"notas.txt", "pos-manual.sql", "otro-2019-01-01-0000.sql.gz",
                                  fs::path(*r).filename().string()};
  // The new backup is one of the 14 kept, which leaves room for 13 of the 20 old ones: days 08 to
  // 20 stay and 01 to 07 go.
  for (int i = 8; i <= 20; ++i) esperados.insert(fmt::format("pos-2020-01-{:02d}-0230.sql.gz", i));
  EXPECT_EQ(nombres, esperados);
}

TEST_F(Respaldos, DumpFallidoDejaLaCarpetaComoEstaba) {
  fs::path carpeta = inst->b.r.Respaldos;
  fs::create_directories(carpeta);
  for (int i = 1; i <= 20; ++i) tocar(carpeta / fmt::format("pos-2020-01-{:02d}-0230.sql.gz", i));
  // An earlier backup of this very minute must survive a failed second one.
  auto primero = inst->b.Respaldar(100);
  // The limit of 100 is well above the 21 backups now present, so this call prunes nothing.
  ASSERT_TRUE(primero);
  auto antes = contenido(carpeta);
  base::Base mala = inst->b;
  // The wrong password goes to an option file of its own; the shared one must keep working for the
  // server's shutdown and the other tests.
  mala.r.ClienteBase = (inst->t.fs() / "cliente-malo.ini").string();
  mala.s.RootBase = "equivocada";
  ASSERT_TRUE(plataforma::escribirArchivo(mala.r.ClienteBase, mala.textoCliente(), 0600));
  auto r = mala.Respaldar(14);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje().rfind("el respaldo falló: exit status 2 <nil> <nil> ", 0), 0u) << r.error().mensaje();
  EXPECT_NE(r.error().mensaje().find("Access denied"), std::string::npos);
  // No partial file may remain and no pruning may have happened: a limit of 14 applied to these 21
  // backups would have removed seven.
  EXPECT_EQ(contenido(carpeta), antes);
}

TEST_F(Respaldos, LoQueDejoUnRespaldoCortadoSeQuita) {
  // A backup cut by a crash left its partial file: the next backup removes it, but not one that
  // another backup may still be writing (changed a moment ago).
  fs::path carpeta = inst->b.r.Respaldos;
  fs::create_directories(carpeta);
  fs::path viejo = carpeta / ".pos-2026-01-01-0230.sql.gz.parcial";
  fs::path reciente = carpeta / ".pos-2026-01-02-0230.sql.gz.parcial";
  tocar(viejo);
  tocar(reciente);
  // Only the age tells the two partial files apart: this one is set back three hours, the other
  // was written just now.
  fs::last_write_time(viejo, fs::file_time_type::clock::now() - std::chrono::hours(3));
  ASSERT_TRUE(inst->b.Respaldar(14));
  EXPECT_FALSE(fs::exists(viejo));
  EXPECT_TRUE(fs::exists(reciente));
}

TEST_F(Respaldos, BaseTemporalUsaLaQueYaCorreYLaDejaCorriendo) {
  // The fixture's server already answers on the port, so the function returned here has nothing of
  // its own to stop.
  auto parar = base::baseTemporal(inst->b);
  ASSERT_TRUE(parar) << parar.error().mensaje();
  (*parar)();
  EXPECT_TRUE(inst->sql("SELECT 1")) << "the running database stays up";
}

TEST(BaseTemporal, ArrancaLaSuyaYLaApaga) {
  // Has its own installation with no server running, so `baseTemporal` must start one.
  InstalacionDePrueba inst;
  auto creada = inst.b.Inicializar();
  ASSERT_TRUE(creada) << creada.error().mensaje();
  auto parar = base::baseTemporal(inst.b);
  ASSERT_TRUE(parar) << parar.error().mensaje();
  EXPECT_FALSE(fs::exists(inst.b.archivoDeArranque())) << "the first console database applies the start-up file";
  EXPECT_TRUE(inst.sql("SELECT 1"));
  (*parar)();
  // Checked right after the call, so stopping has to wait until the server is down and its port
  // released.
  EXPECT_FALSE(inst.sql("SELECT 1"));
  EXPECT_TRUE(plataforma::puertoLibre(inst.b.c.PuertoBase));
  EXPECT_NE(plataforma::leerArchivo(inst.b.r.Logs + "/base-consola.log").value_or(""), "");
}

TEST(BaseTemporal, OtroProgramaEnElPuerto) {
  InstalacionDePrueba inst;
  boost::asio::io_context io;
  // Accepts connections at the system level but never answers as a database would, and holds the
  // port until the test ends.
  boost::asio::ip::tcp::acceptor otro(io, {boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(inst.b.c.PuertoBase)});
  auto inicio = std::chrono::steady_clock::now();
  auto r = base::baseTemporal(inst.b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "el puerto " + std::to_string(inst.b.c.PuertoBase) + " lo usa otro programa");
  // The port is blamed on another program only after at least 5 s, not at the first failed try.
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 5s);
}
