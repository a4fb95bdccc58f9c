// Backup speed and memory: Respaldar against `mariadb-dump … | gzip` on the same database, in
// one run. Peak memory is read after a small and after a large database: it must not grow.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/base.hpp"
#include "comun/aparte.hpp"
#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "rutas/configuracion.hpp"

namespace fs = std::filesystem;
using Reloj = std::chrono::steady_clock;

namespace {

// Port 0 lets the system choose a free one. The acceptor closes on return, which leaves the port
// for the database to open.
int puertoLibre() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

bool sql(const base::Base& b, const std::string& texto) {
  auto fin = plataforma::ejecutar(b.cliente({"-e", texto}), plataforma::errorEstandar());
  return fin && fin->bien();
}

// ru_maxrss is the highest value since the process began, in kilobytes on Linux, and it never goes
// down. RUSAGE_SELF leaves out child processes, so the memory of mariadb-dump and gzip is not
// counted.
long picoKB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Needs at least one value, so the number of rounds must be 1 or more.
double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double segundos(Reloj::time_point desde) { return std::chrono::duration<double>(Reloj::now() - desde).count(); }

// Grows the table to about `mb` megabytes of data (rows of some 200 bytes), doubling it.
void llenarHasta(const base::Base& b, int mb) {
  // 5000 rows of 200 bytes make a million bytes: 50 MB asks for 250,000 rows.
  long objetivo = static_cast<long>(mb) * 5000;
  for (;;) {
    auto salida = std::make_shared<comun::Memoria>();
    plataforma::ejecutar(b.cliente({"--batch", "--skip-column-names", "-e", "SELECT COUNT(*) FROM pos.ventas"}), salida);
    long filas = std::stol(salida->texto());
    if (filas >= objetivo) return;
    // Copies as many rows as there are, or just the missing ones: at 131,072 rows with a goal of
    // 250,000 it adds 118,928. The table must start with a row, since an empty one would never
    // grow. The new hash in each row keeps the copies from being identical, which would flatter
    // gzip.
    sql(b, fmt::format("INSERT INTO pos.ventas (detalle, nota) SELECT CONCAT(SHA2(RAND(),256), LEFT(detalle, 64)), "
                       "CONCAT('venta en caja ', FLOOR(RAND()*20), ' de la sucursal') FROM pos.ventas LIMIT {}",
                       std::min(filas, objetivo - filas)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int chico = argc > 1 ? std::atoi(argv[1]) : 50;
  int grande = argc > 2 ? std::atoi(argv[2]) : 220;
  int vueltas = argc > 3 ? std::atoi(argv[3]) : 3;

  std::random_device rd;
  fs::path raiz = fs::temp_directory_path() / fmt::format("moskela-bench-{}", rd());
  fs::path bin = raiz / "programa" / "mariadb" / "bin";
  fs::create_directories(bin);
  for (auto [n, d] : {std::pair{"mariadbd", "/usr/sbin"}, {"mariadb", "/usr/bin"}, {"mariadb-admin", "/usr/bin"},
                      {"mariadb-dump", "/usr/bin"}, {"mariadb-install-db", "/usr/bin"}})
    fs::create_symlink(fs::path(d) / n, bin / n);
  base::Base b;
  // Set before the next line, which builds the paths from `b.c`.
  b.c.PuertoBase = puertoLibre();
  b.r = rutas::nuevasRutas(raiz.string(), b.c);
  b.s = {rutas::clave(24), rutas::clave(24)};
  if (auto ok = b.Inicializar(); !ok) {
    fmt::print(stderr, "{}\n", ok.error().mensaje());
    return 1;
  }
  auto parar = base::baseTemporal(b);
  if (!parar) {
    fmt::print(stderr, "{}\n", parar.error().mensaje());
    return 1;
  }
  sql(b, "CREATE TABLE pos.ventas (id BIGINT AUTO_INCREMENT PRIMARY KEY, detalle VARCHAR(200), nota VARCHAR(80)) ENGINE=InnoDB;"
         "INSERT INTO pos.ventas (detalle, nota) VALUES (SHA2('a',256), 'primera')");

  // Each round times both ways over the same rows, one after the other, so a change in the
  // machine's load tends to touch both. A ratio below 1 means Respaldar was faster.
  auto medir = [&](int mb) {
    llenarHasta(b, mb);
    std::vector<double> nuestro, ancla;
    for (int i = 0; i < vueltas; ++i) {
      auto t0 = Reloj::now();
      auto r = b.Respaldar(1000);
      nuestro.push_back(segundos(t0));
      if (!r) fmt::print(stderr, "{}\n", r.error().mensaje());
      else fs::remove(comun::rutaFS(*r));
      // The clock restarts after the backup is deleted, so neither side pays for the removal.
      t0 = Reloj::now();
      // The paths travel as $1 to $3, with "sh" as $0, so the shell never parses their text.
      // --defaults-extra-file has to be the first option mariadb-dump gets.
      auto fin = plataforma::ejecutar(
          plataforma::Comando{"/bin/sh",
                              {"-c", "\"$1\" \"--defaults-extra-file=$2\" --single-transaction --quick --routines --databases pos | gzip > \"$3\"",
                               "sh", b.r.binBase("mariadb-dump"), b.r.ClienteBase, (raiz / "ancla.sql.gz").string()},
                              "", {}, 0},
          nullptr);
      ancla.push_back(segundos(t0));
      if (!fin || !fin->bien()) fmt::print(stderr, "el ancla falló\n");
    }
    double n = mediana(nuestro), a = mediana(ancla);
    fmt::print("{:>5} MB  Respaldar {:7.2f} s   mariadb-dump|gzip {:7.2f} s   razón {:5.2f}   pico de memoria {} KB\n",
               mb, n, a, n / a, picoKB());
  };
  fmt::print("Respaldo: mediana de {} vueltas por tamaño\n", vueltas);
  // The small size goes first: the peak only rises, so after the large one its own figure could
  // not be seen.
  medir(chico);
  medir(grande);
  (*parar)();
  fs::remove_all(raiz);
}
