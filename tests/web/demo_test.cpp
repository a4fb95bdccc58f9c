// The demo application for real: Debian's MariaDB and PHP, its console commands through
// correrArtisan, and its API through php-cgi workers and the web front.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <nlohmann/json.hpp>

#include <thread>

#include "apoyo/cliente_http.hpp"
#include "apoyo/instalacion.hpp"
#include "instalar/entorno.hpp"
#include "rutas/entorno.hpp"
#include "plataforma/php.hpp"
#include "rutas/php.hpp"
#include "web/grupo_php.hpp"
#include "web/router.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using apoyo::pedir;

}  // namespace

TEST(Demo, ConsolaYAPIDeLaAplicacion) {
  InstalacionDePrueba inst;
  inst.b.c.App = DEMO "/app";
  inst.b.c.PHP = "/usr/bin/php";
  inst.b.c.PHPCGI = "/usr/bin/php-cgi";
  // The routes are built from the configuration, so they are made again once App, PHP and PHPCGI
  // have changed; r is then bound to the member for the rest of the test.
  inst.b.r = rutas::nuevasRutas(inst.base.string(), inst.b.c);
  const rutas::Rutas& r = inst.b.r;
  auto creada = inst.b.Inicializar();
  ASSERT_TRUE(creada) << creada.error().mensaje();
  ServidorDePrueba base(inst.b);
  ASSERT_TRUE(base.esperar());

  // The environment file comes before the console commands, because key:generate and pos:enlazar
  // leave their values in it, as the checks on r.Env below show.
  ASSERT_TRUE(instalar::prepararEnv(r.Env, inst.b.s, inst.b.c));
  // As root, the application runs as its own user, given its part of the data folder.
  ASSERT_TRUE(plataforma::crearUsuarioDePHP());
  ASSERT_TRUE(plataforma::darAccesoAPHP(r.Datos, r.Env, r.Storage));
  auto salida = std::make_shared<comun::Memoria>();
  // Only the first list names its type: the loop deduces its element type from it, and the bare
  // lists convert to that. The order counts, since migrate creates the tables that the later
  // requests use.
  for (std::vector<std::string> args : {std::vector<std::string>{"migrate", "--force", "--no-interaction"},
                                        {"key:generate", "--force", "--no-interaction"},
                                        {"schedule:clear-cache", "--no-interaction"},
                                        {"schedule:run", "--no-interaction"},
                                        {"pos:enlazar", "https://nube.ejemplo/", "LLAVE-12345678", "--no-interaction"}}) {
    auto ok = rutas::correrArtisan(salida, args, r);
    ASSERT_TRUE(ok) << ok.error().mensaje() << "\n" << salida->texto();
  }
  EXPECT_EQ(rutas::valorEnv(r.Env, "APP_KEY").rfind("base64:", 0), 0u);
  EXPECT_EQ(rutas::valorEnv(r.Env, "POS_NUBE_URL"), "https://nube.ejemplo");
  EXPECT_NE(salida->texto().find("Running scheduled command"), std::string::npos) << salida->texto();
  // A command that exits with 1 comes back as an error, not an exception, and its message must
  // hold the arguments as given and the exit status, hence the exact comparison.
  auto falla = rutas::correrArtisan(salida, {"pos:enlazar", "nube", "x", "--no-interaction"}, r);
  ASSERT_FALSE(falla);
  EXPECT_EQ(falla.error().mensaje(), "php artisan pos:enlazar nube x --no-interaction falló: exit status 1");
  // The application folder stays as shipped: everything it writes is under the data folder.
  EXPECT_FALSE(fs::exists(fs::path(DEMO) / "app" / "bootstrap" / "cache"));
  EXPECT_FALSE(fs::exists(fs::path(DEMO) / "app" / "storage"));

  // Two workers, the pool and the front.
  std::vector<std::unique_ptr<plataforma::Hijo>> trabajadores;
  std::vector<std::string> direcciones;
  for (int i = 0; i < 2; ++i) {
    direcciones.push_back("127.0.0.1:" + std::to_string(puertoLibreCualquiera()));
    auto h = plataforma::Hijo::arrancar(rutas::comandoPHPCGI(direcciones.back(), r), nullptr);
    ASSERT_TRUE(h);
    trabajadores.push_back(std::move(*h));
  }
  asio::io_context io;
  // Port 0 lets the system choose a free one, read back on the next line. The acceptor already
  // listens when built, so a client may connect before servir runs.
  tcp::acceptor aceptador(io, {asio::ip::address_v4::loopback(), 0});
  int puerto = aceptador.local_endpoint().port();
  auto grupo = web::nuevoGrupoPHP(io.get_executor(), r.App + "/public/index.php", r.Datos, direcciones);
  auto estaticos = std::make_shared<web::ArchivosEstaticos>(DEMO "/pantallas");
  web::ServidorHTTP servidor(web::manejadorWeb(grupo->manejador(), estaticos));
  asio::co_spawn(io, servidor.servir(aceptador), [](std::exception_ptr, boost::system::error_code) {});
  // co_spawn only queued the server; it starts when this thread runs the loop, which leaves the
  // main thread free to wait for each answer.
  std::thread hilo([&] { io.run(); });
  std::this_thread::sleep_for(300ms);  // php-cgi starts listening

  auto productos = pedir(puerto, http::verb::get, "/api/productos");
  ASSERT_EQ(productos.result_int(), 200) << productos.body();
  auto lista = nlohmann::json::parse(productos.body());
  ASSERT_EQ(lista.size(), 4u);
  EXPECT_EQ(lista[0]["nombre"], "Café de olla");
  auto venta = pedir(puerto, http::verb::post, "/api/ventas", R"({"producto_id": 1, "cantidad": 2})");
  ASSERT_EQ(venta.result_int(), 201) << venta.body();
  EXPECT_EQ(nlohmann::json::parse(venta.body())["total"], 50);
  // The total of 50 for two units means a price of 25, which the request did not carry. This
  // second sale lacks its quantity: it must answer 422 and leave no row, so the query below finds
  // exactly one, with the total as the decimal 50.00.
  EXPECT_EQ(pedir(puerto, http::verb::post, "/api/ventas", R"({"producto_id": 1})").result_int(), 422);
  auto ventas = inst.sql("SELECT producto_id, cantidad, total FROM pos.ventas");
  ASSERT_TRUE(ventas);
  EXPECT_EQ(*ventas, "1\t2\t50.00\n");
  auto salud = pedir(puerto, http::verb::get, "/salud");
  EXPECT_EQ(salud.result_int(), 200);
  EXPECT_EQ(salud.body(), "Punto de venta: base y PHP contestan");
  EXPECT_EQ(pedir(puerto, http::verb::get, "/up").body(), "ok");
  EXPECT_EQ(pedir(puerto, http::verb::get, "/api/no-existe").result_int(), 404);
  auto pantalla = pedir(puerto, http::verb::get, "/ventas");
  EXPECT_NE(pantalla.body().find("<title>Punto de venta</title>"), std::string::npos);

  // The loop must still be running here, since cerrar is a coroutine on it; stopping io first
  // would leave the wait to run out its 10 s. The join comes before io and servidor are destroyed,
  // as the thread uses both.
  auto f = asio::co_spawn(io, servidor.cerrar(1s), asio::use_future);
  f.wait_for(10s);
  io.stop();
  hilo.join();
}
