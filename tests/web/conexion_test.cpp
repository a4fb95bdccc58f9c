// The connection code over a connection held in memory and a clock moved by hand: every
// deadline at its real length, met in milliseconds, and a failure at every read and write of a
// whole exchange.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "plataforma/llamadas.hpp"
#include "apoyo/temporal.hpp"
#include "web/accesos.hpp"
#include "web/flujo_memoria.hpp"
#include "web/router.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// A server with the default limits, the screens, and an application of its own: "/api/eco"
// answers with the path and the body's length, "/api/trozos" streams three pieces, "/api/espera"
// answers once the test lets it.
struct Banco {
  CarpetaTemporal tmp;
  std::shared_ptr<comun::RelojManual> reloj = std::make_shared<comun::RelojManual>();
  web::AjustesHTTP ajustes;
  std::unique_ptr<web::ServidorHTTP> servidor;
  // After the server: its tasks end before it goes.
  asio::io_context io;
  asio::steady_timer soltar{io, asio::steady_timer::time_point::max()};
  int idos = 0;  // clients that /api/vigila saw go

  Banco() {
    std::filesystem::create_directories(tmp.fs() / "pantallas" / "assets");
    std::filesystem::create_directories(tmp.fs() / "cuerpos");
    std::ofstream(tmp.fs() / "pantallas" / "index.html") << "<!doctype html><title>pos</title>";
    std::ofstream(tmp.fs() / "pantallas" / "assets" / "app.js") << std::string(3000, 'j');
    ajustes.reloj = reloj;
    ajustes.enMemoria = 16;  // larger bodies, and chunked ones, through a file
    ajustes.temporales = tmp / "cuerpos";
    ajustes.cupo = std::make_shared<web::Cupo>(1 << 20);
    ajustes.admitir = web::admisionWeb;
    ajustes.diagnostico = [](const std::string&) {};
    auto app = [this](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
      if (p.ruta == "/api/espera") co_await soltar.async_wait(asio::as_tuple(asio::use_awaitable));
      if (p.ruta == "/api/vigila") {
        // Waits until the client goes away (or the test lets it), as the PHP pool watches.
        auto parar = p.vigilarCierre([this] {
          ++idos;
          soltar.cancel();
        });
        co_await soltar.async_wait(asio::as_tuple(asio::use_awaitable));
        parar();
      }
      if (p.ruta == "/api/trozos") {
        http::response_header<> h;
        h.result(http::status::ok);
        if (!co_await r.empezar(std::move(h))) co_return;
        if (!co_await r.cuerpo("uno ")) co_return;
        if (!co_await r.cuerpo("dos ")) co_return;
        co_await r.terminar("tres");
        co_return;
      }
      co_await r.enviar(web::texto(p, http::status::ok, p.ruta + " " + std::to_string(p.largoCuerpo())));
    };
    auto estaticos = std::make_shared<web::ArchivosEstaticos>(tmp / "pantallas");
    servidor = std::make_unique<web::ServidorHTTP>(web::manejadorWeb(app, estaticos), ajustes);
  }

  // As the program does before the server goes: its connections end and its sweep stops, so
  // that nothing of the server is left on the loop.
  ~Banco() {
    bool cerrado = false;
    asio::co_spawn(io, servidor->cerrar(1s), [&cerrado](std::exception_ptr) { cerrado = true; });
    io.restart();
    for (int i = 0; i < 1000 && !cerrado; ++i) io.run_for(10ms);
    io.restart();
    io.poll();
  }

  struct Conexion {
    std::shared_ptr<web::FlujoEnMemoria> f;
    std::shared_ptr<bool> fin = std::make_shared<bool>(false);
  };

  Conexion abrir() {
    Conexion c{std::make_shared<web::FlujoEnMemoria>(io.get_executor())};
    asio::co_spawn(io, servidor->atender(c.f, {asio::ip::make_address("192.0.2.7"), 50000}),
                   [fin = c.fin](std::exception_ptr e) {
                     // A connection never ends with an exception, whatever happened to it.
                     if (e) std::rethrow_exception(e);
                     *fin = true;
                   });
    girar();
    return c;
  }
  // Runs whatever is ready; time does not move.
  void girar() {
    for (int i = 0; i < 4; ++i) {
      io.restart();
      io.poll();
    }
  }
  void avanzar(std::chrono::steady_clock::duration d) {
    reloj->avanzar(d);
    servidor->revisarPlazos();
    girar();
  }
};

// Answers without their Date, which follows the wall clock (a Date cut short goes too).
std::string sinFecha(std::string s) {
  auto linea = s.rfind("\r\n");
  linea = linea == std::string::npos ? 0 : linea + 2;
  std::string_view cola = std::string_view(s).substr(linea);
  if (!cola.empty() && (cola.starts_with("Date:") || std::string_view("Date:").starts_with(cola))) s.resize(linea);
  return std::regex_replace(s, std::regex("Date: [^\r]*\r\n"), "");
}

}  // namespace

TEST(Conexion, CadaPlazoCorreSoloConElReloj) {
  // Each phase that waits on the client has its limit, at its real length: one second short of
  // it the connection is still open, one second past it is closed.
  struct Caso {
    const char* que;
    std::string bytes;
    std::chrono::seconds plazo;
    std::size_t capacidad = SIZE_MAX;
    const char* empieza = "";  // what was written before the cut
  };
  const Caso casos[] = {
      {"nada todavía", "", 15s},
      {"cabecera a medias", "GET / HTTP/1.1\r\nHost: x\r\n", 15s},
      {"cuerpo que no llega", "POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 60s},
      {"cuerpo grande a medias", "POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\nabc", 60s},
      {"fragmentos que no llegan", "POST /api/eco HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 60s},
      {"permiso dado, cuerpo que no llega",
       "POST /api/eco HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 60s, SIZE_MAX,
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"ocioso tras una respuesta", "GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n", 120s, SIZE_MAX, "HTTP/1.1 200 OK\r\n"},
      {"cliente que no lee", "GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n", 60s, 100, "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : casos) {
    Banco b;
    auto con = b.abrir();
    con.f->capacidad(c.capacidad);
    con.f->entregar(c.bytes);
    b.girar();
    b.avanzar(c.plazo - 1s);
    EXPECT_FALSE(con.f->cerrado()) << c.que;
    b.avanzar(2s);
    EXPECT_TRUE(con.f->cerrado()) << c.que;
    EXPECT_TRUE(*con.fin) << c.que;
    EXPECT_EQ(con.f->tomar().rfind(c.empieza, 0), 0u) << c.que;
    EXPECT_EQ(b.ajustes.cupo->usado(), 0u) << c.que;
    EXPECT_TRUE(std::filesystem::is_empty(b.tmp.fs() / "cuerpos")) << c.que;
  }
}

TEST(Conexion, LoQueAvanzaRenuevaElPlazoYLaAplicacionNoTienePlazo) {
  Banco b;
  // A slow reader that keeps taking: each write that makes progress starts the limit again.
  auto lenta = b.abrir();
  lenta.f->capacidad(100);
  lenta.f->entregar("GET /assets/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  b.girar();
  std::string recibido;
  for (int i = 0; i < 40 && !lenta.f->cerrado(); ++i) {
    b.avanzar(50s);
    recibido += lenta.f->tomar();
    b.girar();
  }
  recibido += lenta.f->tomar();
  EXPECT_TRUE(*lenta.fin);
  EXPECT_TRUE(recibido.ends_with(std::string(3000, 'j'))) << "the whole file, over 50-second gaps: " << recibido.size();

  // While the application works there is no limit on the client: an hour later the answer goes
  // out whole, and only then does the idle limit start.
  auto paciente = b.abrir();
  paciente.f->entregar("GET /api/espera HTTP/1.1\r\nHost: x\r\n\r\n");
  b.girar();
  b.avanzar(1h);
  EXPECT_FALSE(paciente.f->cerrado());
  b.soltar.cancel();
  b.girar();
  EXPECT_EQ(paciente.f->tomar().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  b.avanzar(119s);
  EXPECT_FALSE(paciente.f->cerrado());
  b.avanzar(2s);
  EXPECT_TRUE(paciente.f->cerrado());
}

TEST(Conexion, UnaFallaEnCadaLecturaYEscritura) {
  // One client's whole visit, kept alive: an asset, a small body, one that asks before it sends,
  // a chunked one (to a file), a streamed answer, a screen route. Broken at its n-th read or
  // write, for every n: the connection ends, cleanly, with what it wrote so far a beginning of
  // the unbroken answers, and no body file or quota left behind.
  const std::string visita =
      "GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhola!"
      "POST /api/eco HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 40\r\n\r\n" +
      std::string(40, 'b') +
      "POST /api/eco HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'c') +
      "\r\n0\r\n\r\n"
      "GET /api/trozos HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /ventas HTTP/1.1\r\nHost: x\r\n\r\n";
  // In pieces, so that the reads are many.
  auto entregar = [&](web::FlujoEnMemoria& f) {
    for (std::size_t i = 0; i < visita.size(); i += 37) f.entregar(std::string_view(visita).substr(i, 37));
    f.terminarEntrada();
  };
  Banco b;
  std::string entera;
  std::size_t operaciones;
  {
    auto con = b.abrir();
    con.f->capacidad(64);  // and the writes many
    entregar(*con.f);
    for (int i = 0; i < 1000 && !*con.fin; ++i) {
      b.girar();
      entera += con.f->tomar();
    }
    ASSERT_TRUE(*con.fin);
    entera = sinFecha(entera + con.f->tomar());
    operaciones = con.f->operaciones();
  }
  ASSERT_EQ(entera.find("/api/eco 5"), entera.find("\r\n\r\n/api/eco 5") + 4) << entera;
  ASSERT_NE(entera.find("/api/eco 40"), std::string::npos) << entera;
  ASSERT_NE(entera.find("/api/eco 32"), std::string::npos) << entera;
  ASSERT_NE(entera.find("\r\n4\r\nuno \r\n4\r\ndos \r\n4\r\ntres\r\n0\r\n\r\n"), std::string::npos) << entera;
  ASSERT_TRUE(entera.ends_with("<!doctype html><title>pos</title>")) << entera;
  ASSERT_GT(operaciones, 20u);

  for (auto error : {boost::system::error_code(asio::error::connection_reset),
                     boost::system::error_code(asio::error::operation_aborted)}) {
    for (std::size_t n = 1; n <= operaciones; ++n) {
      auto con = b.abrir();
      con.f->capacidad(64);
      con.f->fallarEn(n, error);
      entregar(*con.f);
      std::string escrito;
      for (int i = 0; i < 1000 && !*con.fin; ++i) {
        b.girar();
        escrito += con.f->tomar();
      }
      ASSERT_TRUE(*con.fin) << "falla en " << n << ": " << error.message();
      EXPECT_TRUE(con.f->cerrado()) << n;
      escrito = sinFecha(escrito + con.f->tomar());
      EXPECT_EQ(entera.rfind(escrito, 0), 0u) << "falla en " << n << ":\n" << escrito;
      EXPECT_EQ(b.ajustes.cupo->usado(), 0u) << n;
      EXPECT_TRUE(std::filesystem::is_empty(b.tmp.fs() / "cuerpos")) << n;
    }
  }
}

TEST(Conexion, LoDelSocketTambienCorreEnMemoria) {
  // A plain socket's own paths, on the stream in memory: the close that lingers after an answer
  // given before the body was read, and the watch for a client that leaves.
  Banco b;
  // 413 with its body unread: the sending side is closed first, what still comes is read and
  // dropped, and the connection closes at the client's end...
  auto grande = b.abrir();
  grande.f->entregar("POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\nabc");
  b.girar();
  EXPECT_EQ(grande.f->tomar().rfind("HTTP/1.1 413 ", 0), 0u);
  EXPECT_TRUE(grande.f->envioCerrado());
  EXPECT_FALSE(grande.f->cerrado()) << "it lingers";
  grande.f->entregar(std::string(5000, 'x'));
  b.girar();
  EXPECT_FALSE(grande.f->cerrado());
  grande.f->terminarEntrada();
  b.girar();
  EXPECT_TRUE(grande.f->cerrado());
  EXPECT_TRUE(*grande.fin);
  // ...or after two seconds, whatever the client does.
  auto terca = b.abrir();
  terca.f->entregar("POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n");
  b.girar();
  b.avanzar(1s);
  EXPECT_FALSE(terca.f->cerrado());
  b.avanzar(2s);
  EXPECT_TRUE(terca.f->cerrado());

  // The handler hears that its client went away, and one that sends more stays.
  auto queda = b.abrir();
  queda.f->entregar("GET /api/vigila HTTP/1.1\r\nHost: x\r\n\r\n");
  b.girar();
  queda.f->entregar("GET /api/eco HTTP/1.1\r\nHost: x\r\n\r\n");
  queda.f->terminarEntrada();
  b.girar();
  EXPECT_EQ(b.idos, 0) << "a next request was there";
  b.soltar.cancel();
  b.girar();
  EXPECT_NE(queda.f->tomar().find("/api/eco 0"), std::string::npos);
  b.soltar.expires_at(asio::steady_timer::time_point::max());
  auto vase = b.abrir();
  vase.f->entregar("GET /api/vigila HTTP/1.1\r\nHost: x\r\n\r\n");
  b.girar();
  EXPECT_EQ(b.idos, 0);
  vase.f->terminarEntrada();
  b.girar();
  EXPECT_EQ(b.idos, 1);
  EXPECT_TRUE(*vase.fin);
}

TEST(Conexion, LaParadaCierraLasOciosasYEsperaLasQueTrabajan) {
  // The stop closes an idle connection at once, lets a request in progress finish (its answer
  // then ends the connection), takes no new connection, and returns once all have ended; one
  // that outlasts the limit is cut.
  Banco b;
  auto ociosa = b.abrir();
  ociosa.f->entregar("GET /api/eco HTTP/1.1\r\nHost: x\r\n\r\n");
  auto ocupada = b.abrir();
  ocupada.f->entregar("GET /api/espera HTTP/1.1\r\nHost: x\r\n\r\n");
  b.girar();
  ASSERT_NE(ociosa.f->tomar().find("200 OK"), std::string::npos);
  bool cerrado = false;
  asio::co_spawn(b.io, b.servidor->cerrar(10s), [&](std::exception_ptr) { cerrado = true; });
  b.girar();
  EXPECT_TRUE(ociosa.f->cerrado());
  EXPECT_FALSE(ocupada.f->cerrado());
  auto tarde = b.abrir();
  EXPECT_TRUE(tarde.f->cerrado()) << "nothing new once the stop began";
  b.avanzar(9s);
  EXPECT_FALSE(cerrado);
  b.soltar.cancel();
  b.girar();
  const std::string respuesta = ocupada.f->tomar();
  EXPECT_EQ(respuesta.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << respuesta;
  EXPECT_NE(respuesta.find("Connection: close\r\n"), std::string::npos) << respuesta;
  EXPECT_TRUE(ocupada.f->cerrado());
  EXPECT_TRUE(cerrado) << "the stop returns with the last connection, not at its limit";

  Banco c;
  auto lenta = c.abrir();
  lenta.f->capacidad(10);  // a client that stops reading its answer
  lenta.f->entregar("GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n");
  c.girar();
  bool cortado = false;
  asio::co_spawn(c.io, c.servidor->cerrar(10s), [&](std::exception_ptr) { cortado = true; });
  c.girar();
  EXPECT_FALSE(lenta.f->cerrado());
  c.avanzar(11s);
  EXPECT_TRUE(lenta.f->cerrado());
  EXPECT_TRUE(*lenta.fin);
  EXPECT_TRUE(cortado);
}

TEST(Conexion, FallasDelDiscoAlGuardarUnCuerpo) {
  // The body's file cannot be made, or a write to it fails: the client hears whose fault it is
  // (507 for a full disk, 500 otherwise), the log says where, and nothing is left behind.
  struct Caso {
    const char* que;
    plataforma::Llamada llamada;
    int error;
    const char* estado;
  };
  const Caso casos[] = {
      {"sin lugar al crearlo", plataforma::Llamada::crearTemporal, ENOSPC, "HTTP/1.1 507 "},
      {"sin descriptores al crearlo", plataforma::Llamada::crearTemporal, EMFILE, "HTTP/1.1 500 "},
      {"sin lugar al escribir", plataforma::Llamada::escribir, ENOSPC, "HTTP/1.1 507 "},
      {"error de disco al escribir", plataforma::Llamada::escribir, EIO, "HTTP/1.1 500 "},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    Banco b;
    std::vector<std::string> diagnosticos;
    b.ajustes.diagnostico = [&](const std::string& t) { diagnosticos.push_back(t); };
    auto app = [](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
      co_await r.enviar(web::texto(p, http::status::ok, "no debía llegar\n"));
    };
    b.servidor = std::make_unique<web::ServidorHTTP>(app, b.ajustes);
    plataforma::fallarProximas(c.llamada, c.error);
    auto con = b.abrir();
    con.f->entregar("POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'a'));
    con.f->terminarEntrada();
    b.girar();
    plataforma::fallarProximas(c.llamada, 0, 0);
    EXPECT_EQ(con.f->tomar().rfind(c.estado, 0), 0u);
    EXPECT_TRUE(*con.fin);
    ASSERT_EQ(diagnosticos.size(), 1u);
    EXPECT_NE(diagnosticos[0].find("no se pudo guardar el cuerpo de una petición en "), std::string::npos) << diagnosticos[0];
    EXPECT_EQ(b.ajustes.cupo->usado(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(b.tmp.fs() / "cuerpos"));
  }
}

TEST(Conexion, LaMemoriaVuelveTrasMuchasConexionesDeUnaEnUna) {
  // Connections one after another never make a peak; once the server is idle after enough of
  // them, what they used is given back, and no more often than every few seconds.
  Banco b;
  auto visitas = [&b](int n) {
    for (int i = 0; i < n; ++i) {
      auto c = b.abrir();
      c.f->entregar("GET /assets/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      b.girar();
      ASSERT_TRUE(*c.fin);
      ASSERT_NE(c.f->tomar().find("200 OK"), std::string::npos);
    }
  };
  visitas(63);
  b.avanzar(10s);
  EXPECT_EQ(b.servidor->devoluciones(), 0u) << "63 connections are not a load";
  visitas(1);
  b.avanzar(0s);
  EXPECT_EQ(b.servidor->devoluciones(), 1u);
  visitas(64);
  b.avanzar(4s);
  EXPECT_EQ(b.servidor->devoluciones(), 1u) << "5 s at least between two";
  b.avanzar(1s);
  EXPECT_EQ(b.servidor->devoluciones(), 2u);
  b.avanzar(10s);
  EXPECT_EQ(b.servidor->devoluciones(), 2u) << "nothing new to give back";
}

TEST(Acceso, LineaCombinadaConElTiempoYSinNadaQueLaParta) {
  using namespace std::chrono;
  web::Acceso a;
  a.ip = "192.168.1.20";
  a.cuando = system_clock::now();
  a.metodo = "GET";
  a.destino = "/api/x?q=\"a\"\\\n";
  a.version = 11;
  a.estado = 200;
  a.bytes = 512;
  a.agente = "Mozilla/5.0 (iPad)";
  a.tiempo = 4ms;
  const std::string l = web::lineaDeAcceso(a);
  EXPECT_TRUE(std::regex_match(l, std::regex("192\\.168\\.1\\.20 - - \\[\\d\\d/[A-Z][a-z]{2}/\\d{4}:\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\\] "
                                             "\"GET /api/x\\?q=\\\\x22a\\\\x22\\\\x5C\\\\x0A HTTP/1\\.1\" 200 512 \"-\" "
                                             "\"Mozilla/5\\.0 \\(iPad\\)\" 0\\.004\n")))
      << l;
  // No request line read: "-", as nginx writes it.
  web::Acceso sin;
  sin.ip = "10.0.0.1";
  sin.estado = 503;
  EXPECT_NE(web::lineaDeAcceso(sin).find(" \"-\" 503 0 \"-\" \"-\" 0.000\n"), std::string::npos) << web::lineaDeAcceso(sin);
}

TEST(Acceso, UnaLineaPorPeticionContestadaORechazada) {
  std::vector<std::string> lineas;
  // Each case on a connection of its own: what is sent, and what its line must say.
  struct Caso {
    const char* que;
    std::string bytes;
    std::string linea;  // after the date
    std::chrono::seconds esperar{0};
  };
  const Caso casos[] = {
      {"contestada", "GET /api/eco HTTP/1.1\r\nHost: x\r\nUser-Agent: caja/1\r\nReferer: http://pos/\r\n\r\n",
       "\"GET /api/eco HTTP/1.1\" 200 10 \"http://pos/\" \"caja/1\" 0.000\n"},
      {"mal formada", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "\"GET / HTTP/1.1\" 400 32 \"-\" \"-\" 0.000\n"},
      {"demasiado grande", "POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n",
       "\"POST /api/eco HTTP/1.1\" 413 34 \"-\" \"-\" 0.000\n"},
      {"método que no va", "DELETE /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "\"DELETE /index.html HTTP/1.1\" 405 "},
      {"cabecera que no termina", "GET / HTTP/1.1\r\nHost: x\r\n", "\"GET / HTTP/1.1\" 408 0 \"-\" \"-\" 16.000\n", std::chrono::seconds(16)},
      {"cuerpo que no llega", "POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
       "\"POST /api/eco HTTP/1.1\" 408 0 \"-\" \"-\" 61.000\n", std::chrono::seconds(61)},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.que);
    lineas.clear();
    Banco b;
    b.ajustes.acceso = [&lineas](std::string_view l) { lineas.emplace_back(l); };
    b.servidor = std::make_unique<web::ServidorHTTP>(
        [](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
          if (p.ruta.starts_with("/api/")) co_await r.enviar(web::texto(p, http::status::ok, p.ruta + " " + std::to_string(p.largoCuerpo())));
          else co_await r.enviar(web::texto(p, http::status::method_not_allowed, "no\n"));
        },
        b.ajustes);
    auto c = b.abrir();
    c.f->entregar(caso.bytes);
    b.girar();
    if (caso.esperar.count()) b.avanzar(caso.esperar);
    ASSERT_EQ(lineas.size(), 1u) << c.f->tomar();
    const std::string& l = lineas[0];
    EXPECT_EQ(l.rfind("192.0.2.7 - - [", 0), 0u) << l;
    EXPECT_NE(l.find("] " + caso.linea), std::string::npos) << l;
  }
}

TEST(Conexion, LoQuePideElProtocoloDeCadaPeticion) {
  // What RFC 9110 and 9112 ask of requests a browser or an old client may send: each case is
  // one connection, its bytes, how the answer begins and whether the connection stays open
  // (a second request, then, is answered on it).
  struct Caso {
    const char* que;
    std::string pedido;
    std::string empieza;
    bool sigue;
    std::string contiene = "";
    std::string falta = "";
  };
  auto conHost = [](std::string h) { return "GET /api/eco HTTP/1.1\r\nHost: " + h + "\r\n\r\n"; };
  const std::string malo = "HTTP/1.1 400 ", bien = "HTTP/1.1 200 OK\r\n";
  const Caso casos[] = {
      // A Host that is no host never reaches the application as its name and port.
      {"host con espacio", conHost("a b"), malo, false},
      {"host con barra", conHost("a/b"), malo, false},
      {"host con usuario", conHost("u@evil"), malo, false},
      {"puerto que no es número", conHost("x:abc"), malo, false},
      {"IPv6 sin cerrar", conHost("[::1"), malo, false},
      {"IPv6 que no es", conHost("[tienda]"), malo, false},
      {"puerto de seis cifras", conHost("x:123456"), malo, false},
      {"nombre", conHost("caja-1.tienda.local"), bien, true},
      {"nombre y puerto", conHost("tienda:8080"), bien, true},
      {"IPv4 y puerto", conHost("192.168.1.5:8080"), bien, true},
      {"IPv6", conHost("[fe80::1]"), bien, true},
      {"IPv6 y puerto", conHost("[::1]:8080"), bien, true},
      {"host vacío", conHost(""), bien, true},
      // Empty lines before a request line are skipped (a few).
      {"una línea vacía antes", "\r\n" + conHost("x"), bien, true},
      {"dos, una sin CR", "\r\n\n" + conHost("x"), bien, true},
      {"demasiadas", std::string(10, '\n') + conHost("x"), malo, false},
      // HTTP/1.0 keeps a connection only when the answer says so, and has no chunked bodies.
      {"1.0 que pide seguir", "GET /api/eco HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", bien, true, "\r\nConnection: keep-alive\r\n"},
      {"1.0 sin pedirlo", "GET /api/eco HTTP/1.0\r\n\r\n", bien, false, "\r\nConnection: close\r\n"},
      {"1.0 y un cuerpo por partes", "GET /api/trozos HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", bien, false,
       "\r\nConnection: close\r\n\r\nuno dos tres", "chunked"},
      {"1.0, un archivo y seguir", "GET /assets/app.js HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", bien, true,
       "\r\nConnection: keep-alive\r\n"},
      {"1.0, un archivo sin pedirlo", "GET /assets/app.js HTTP/1.0\r\n\r\n", bien, false, "\r\nConnection: close\r\n"},
      {"1.1 y un cuerpo por partes", "GET /api/trozos HTTP/1.1\r\nHost: x\r\n\r\n", bien, true, "\r\nTransfer-Encoding: chunked\r\n"},
  };
  for (const auto& c : casos) {
    Banco b;
    auto con = b.abrir();
    con.f->entregar(c.pedido);
    b.girar();
    std::string r = con.f->tomar();
    EXPECT_EQ(r.rfind(c.empieza, 0), 0u) << c.que << "\n" << r;
    EXPECT_NE(r.find(c.contiene), std::string::npos) << c.que << "\n" << r;
    if (!c.falta.empty()) {
      EXPECT_EQ(r.find(c.falta), std::string::npos) << c.que << "\n" << r;
    }
    EXPECT_EQ(con.f->cerrado() || con.f->envioCerrado(), !c.sigue) << c.que;
    if (c.sigue) {
      con.f->entregar(conHost("x"));
      b.girar();
      EXPECT_EQ(con.f->tomar().rfind(bien, 0), 0u) << c.que;
    }
  }
}

TEST(Conexion, UnCuerpoACuentagotasNoSeQuedaParaSiempre) {
  // Each byte restarts the wait for the next one, but after its first minute a body must have
  // come at 500 bytes a second on average: a byte every 10 s is closed then; a slow but steady
  // upload (1,000 bytes a second) goes on to its end.
  Banco b;
  const std::string cabeza = "POST /api/eco HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
  auto gotas = b.abrir();
  auto lento = b.abrir();
  gotas.f->entregar(cabeza);
  lento.f->entregar(cabeza);
  b.girar();
  for (int s = 1; s <= 200; ++s) {
    if (s % 10 == 0) gotas.f->entregar("x");
    lento.f->entregar(std::string(1000, 'y'));
    b.avanzar(1s);
    if (s == 59) {
      EXPECT_FALSE(gotas.f->cerrado()) << "within its first minute";
    }
    if (s == 62) {
      EXPECT_TRUE(gotas.f->cerrado()) << "past it, far behind the pace";
    }
    ASSERT_FALSE(lento.f->cerrado()) << s;
  }
  EXPECT_NE(lento.f->tomar().find("/api/eco 200000"), std::string::npos);
}
