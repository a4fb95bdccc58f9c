// The choice of ports on a first installation, with the ports' state given by the test, and the
// real checks against real listeners.
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "instalar/instalar.hpp"
#include "plataforma/red.hpp"

namespace {

// One row of the table: the busy ports, the two ports expected and the exact text told to the
// user, empty when nothing is to be said.
struct Caso {
  std::set<int> ocupados;
  int web, base;
  std::string lineas;
};

}  // namespace

TEST(ElegirPuertos, Tabla) {
  // Taken from the program's own list, so this row still means "all busy" if the list changes.
  std::set<int> todosWeb(std::begin(instalar::kPuertosWeb), std::end(instalar::kPuertosWeb));
  std::set<int> baseLlena;
  for (int p = 3307; p < 3327; ++p) baseLlena.insert(p);
  // With every candidate busy, the first choice stays and no line is written. With 8080, 8081 and
  // 8088 busy the web port goes to 8181, while the database simply counts up: 3307 and 3308 busy
  // give 3309.
  const Caso casos[] = {
      {{}, 8080, 3307, ""},
      {{8080}, 8081, 3307, "El puerto 8080 ya lo usa otro programa: el punto de venta queda en el 8081.\n"},
      {{8080, 8081, 8088}, 8181, 3307, "El puerto 8080 ya lo usa otro programa: el punto de venta queda en el 8181.\n"},
      {todosWeb, 8080, 3307, ""},
      {{3307}, 8080, 3308, "El puerto 3307 ya lo usa otro programa: la base queda en el 3308.\n"},
      {baseLlena, 8080, 3307, ""},
      {{8080, 3307, 3308},
       8081,
       3309,
       "El puerto 8080 ya lo usa otro programa: el punto de venta queda en el 8081.\n"
       "El puerto 3307 ya lo usa otro programa: la base queda en el 3309.\n"},
  };
  for (const auto& c : casos) {
    // The same test of a port serves for web and database, so a row needs only one set of busy
    // ports.
    auto libre = [&](int p) { return c.ocupados.count(p) == 0; };
    auto salida = std::make_shared<comun::Memoria>();
    rutas::Configuracion conf;
    // Values that have nothing to do with ports, to see that they come through the choice
    // unchanged.
    conf.Trabajadores = 7;
    conf.App = "/app";
    auto elegida = instalar::elegirPuertos(salida, conf, {libre, libre});
    EXPECT_EQ(elegida.PuertoWeb, c.web);
    EXPECT_EQ(elegida.PuertoBase, c.base);
    EXPECT_EQ(salida->texto(), c.lineas);
    EXPECT_EQ(elegida.Trabajadores, 7);
    EXPECT_EQ(elegida.App, "/app");
  }
  // 3326 is the last database port tried: 3327 is not.
  std::set<int> hasta3326 = baseLlena;
  auto libre = [&](int p) { return hasta3326.count(p) == 0; };
  // The set holds 3307 to 3326, so 3327 counts as free here. A search that went one further would
  // return it; getting 3307 back shows that it stopped.
  EXPECT_EQ(instalar::elegirPuertos(std::make_shared<comun::Memoria>(), {}, {libre, libre}).PuertoBase, 3307);
}

TEST(ElegirPuertos, ComprobacionesReales) {
  namespace asio = boost::asio;
  asio::io_context io;
  // The system picks the port, and the listener stays open during the first two checks. Closing it
  // and asking about the same number again leaves the listener as the only difference.
  asio::ip::tcp::acceptor local(io, {asio::ip::address_v4::loopback(), 0});
  int puerto = local.local_endpoint().port();
  EXPECT_FALSE(plataforma::webLibre(puerto)) << "something answers at 127.0.0.1";
  EXPECT_FALSE(plataforma::puertoLibre(puerto));
  local.close();
  EXPECT_TRUE(plataforma::webLibre(puerto));
  EXPECT_TRUE(plataforma::puertoLibre(puerto));
}
