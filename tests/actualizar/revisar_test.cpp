// One check with the cloud, against a cloud of the tests' own (the project's HTTP server on
// loopback) that serves a manifest signed with a test key, its signature and an installer, with
// switches for each fault of the attack table. No request leaves loopback.
#include <gtest/gtest.h>

#include "plataforma/sistema.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "actualizar/manifiesto.hpp"
#include "actualizar/estado.hpp"
#include "comun/escritor.hpp"
#include "comun/rutas_fs.hpp"
#include "apoyo/firmas.hpp"
#include "plataforma/archivos.hpp"
#include "rutas/configuracion.hpp"
#include "apoyo/temporal.hpp"
#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "web/http.hpp"

// A false positive of GCC 12 on Asio's coroutine frames, made and freed by the promise's own new and delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The cloud: paths to answers, each a status and a body, or a way of misbehaving.
struct Nube {
  enum class Modo { normal, sinFin, colgada, redirigir, gotea };
  struct Ruta {
    // Read in normal mode alone: the other modes fix their own status, which is why the redirect
    // rows can put 0 here.
    int estado = 200;
    std::string cuerpo;
    Modo modo = Modo::normal;
    std::string destino = {};  // redirigir: the Location
  };
  // Guards rutas and pedidas: the handler uses them on hilo while the test changes and reads them
  // from its own thread.
  std::mutex mu;
  std::map<std::string, Ruta> rutas;
  // Counts requests for unknown paths too, since the handler adds one before it looks the path up.
  std::map<std::string, int> pedidas;
  asio::io_context io;
  asio::ip::tcp::acceptor a{io, {asio::ip::address_v4::any(), 0}};
  std::unique_ptr<web::ServidorHTTP> servidor;
  std::thread hilo;
  // Must stay declared after the acceptor: members are initialised in order, and the port is known
  // once that one is bound.
  int puerto = a.local_endpoint().port();

  bool segura = false;

  // With `tls`, the same port speaks HTTPS too (the cloud's own certificate).
  explicit Nube(std::shared_ptr<web::ContextoTLS> tls = nullptr) : segura(tls != nullptr) {
    servidor = std::make_unique<web::ServidorHTTP>([this](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
      Ruta ruta;
      {
        std::lock_guard l(mu);
        ++pedidas[p.ruta];
        auto it = rutas.find(p.ruta);
        if (it == rutas.end()) ruta.estado = 404;
        else ruta = it->second;
      }
      if (ruta.modo == Modo::redirigir) {
        auto res = web::texto(p, http::status::found, "");
        res.set(http::field::location, ruta.destino);
        co_await r.enviar(std::move(res));
        co_return;
      }
      // A large answer goes in pieces, as a server streams a large file: under Wine a single
      // write of megabytes to a client that has gone could stay pending for good, and the
      // test's event loop with it.
      if (ruta.modo == Modo::normal && ruta.cuerpo.size() <= 65536) {
        co_await r.enviar(web::texto(p, static_cast<http::status>(ruta.estado), ruta.cuerpo));
        co_return;
      }
      http::response_header<> cab;
      cab.result(ruta.modo == Modo::normal ? static_cast<http::status>(ruta.estado) : http::status::ok);
      if (ruta.modo == Modo::normal) {
        cab.set(http::field::content_type, "text/plain; charset=utf-8");
        cab.set(http::field::content_length, std::to_string(ruta.cuerpo.size()));
        if (!co_await r.empezar(std::move(cab))) co_return;
        for (std::size_t i = 0; i < ruta.cuerpo.size(); i += 65536)
          if (!co_await r.cuerpo(ruta.cuerpo.substr(i, 65536))) co_return;
        co_await r.terminar();
        co_return;
      }
      if (ruta.modo == Modo::gotea) {  // all it announced, a byte every 300 ms
        cab.set(http::field::content_length, std::to_string(ruta.cuerpo.size()));
        if (!co_await r.empezar(std::move(cab))) co_return;
        for (char b : ruta.cuerpo) {
          asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          if (!co_await r.cuerpo(std::string(1, b))) co_return;
        }
        co_return;
      }
      if (ruta.modo == Modo::colgada) cab.set(http::field::content_length, std::to_string(ruta.cuerpo.size() * 2));
      if (!co_await r.empezar(std::move(cab))) co_return;
      for (std::size_t i = 0; i < ruta.cuerpo.size(); i += 65536)
        if (!co_await r.cuerpo(ruta.cuerpo.substr(i, 65536))) co_return;
      if (ruta.modo == Modo::colgada) {  // half of what it announced, then nothing
        asio::steady_timer t(co_await asio::this_coro::executor, 3s);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        r.cerrarAlTerminar();
        co_return;
      }
      while (co_await r.cuerpo(ruta.cuerpo)) {  // endless, until the client goes
      }
    });
    if (tls) servidor->usarTLS(std::move(tls));
    asio::co_spawn(io, servidor->servir(a), [](std::exception_ptr, boost::system::error_code) {});
    hilo = std::thread([this] { io.run(); });
  }
  ~Nube() {
    auto f = asio::co_spawn(io, servidor->cerrar(500ms), asio::use_future);
    f.wait_for(10s);
    io.stop();
    hilo.join();
  }
  void poner(const std::string& ruta, Ruta r) {
    std::lock_guard l(mu);
    rutas[ruta] = std::move(r);
  }
  int cuantas(const std::string& ruta) {
    std::lock_guard l(mu);
    return pedidas[ruta];
  }
  std::string url(const char* host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}", segura ? "https" : "http", host, puerto);
  }
};

// A branch server at version 1.0 linked to the cloud, and the cloud publishing `version` with
// `instalador` as its installer.
struct Caso {
  // A test changes the cloud with nube.poner or publicar, calls revisar, and then looks at the
  // saved state, the log, the downloads folder and the request counts. The updater's check keeps a
  // pointer to this object, so a Caso must stay where it was built.
  CarpetaTemporal t;
  Llaves llaves;
  Nube nube;
  std::shared_ptr<comun::Memoria> log = std::make_shared<comun::Memoria>();
  actualizar::Actualizador a;
  std::string instalador = std::string(700 * 1024, 'i');
  std::string archivo = "InstalarPuntoDeVenta-2.0.deb";

  explicit Caso(const std::string& sufijoNube = "/", std::shared_ptr<web::ContextoTLS> tls = nullptr) : nube(std::move(tls)) {
    a.rutas = rutas::nuevasRutas(t.ruta(), rutas::Configuracion{});
    fs::create_directories(a.rutas.Storage + "/app");
    a.actual = "1.0";
    a.bitacora = std::make_shared<comun::Bitacora>(log);
    a.verificar = [this](std::string_view m, std::string_view f) {
      return actualizar::VerificarCon(llaves.publica(), m, f, ".deb");
    };
    std::ofstream(a.rutas.Env) << "APP_KEY=x\nPOS_NUBE_URL=" << nube.url() << sufijoNube << "\n";
    publicar("2.0");
  }
  std::string manifiesto(const std::string& version, std::int64_t tamano = -1, const std::string& sha = "",
                         const std::string& nombre = "") const {
    return fmt::format(R"({{"version": "{}", "archivo": "{}", "sha256": "{}", "tamano": {}, "publicado": "2026-12-01"}})", version,
                       nombre.empty() ? archivo : nombre, sha.empty() ? sha256(instalador) : sha,
                       tamano < 0 ? static_cast<std::int64_t>(instalador.size()) : tamano);
  }
  void publicar(const std::string& version) {
    auto m = manifiesto(version);
    nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json", {200, m});
    nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json.firma", {200, llaves.firmar(m)});
    nube.poner(std::string(plataforma::canalDeInstaladores()) + archivo, {200, instalador});
  }
  actualizar::EstadoActualizacion revisar() {
    comun::Cancelacion c;
    a.revisar(c);
    return a.leerEstado();
  }
  std::vector<std::string> descargas() const {
    std::vector<std::string> r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(a.descargas(), ec)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
  }
  // A ready download: the installer and, beside it, the signed manifest as the cloud served it.
  std::vector<std::string> lista() const { return {archivo, "version.json", "version.json.firma"}; }
};

}  // namespace

TEST(RevisarConNubeDePrueba, BajaVerificaYDejaLista) {
  Caso c;
  auto e = c.revisar();
  EXPECT_EQ(e.Estado, "lista") << e.Detalle;
  EXPECT_EQ(e.Disponible, "2.0");
  EXPECT_EQ(e.Archivo, comun::unir(c.a.descargas(), c.archivo));
  EXPECT_EQ(e.Sha256, sha256(c.instalador));
  EXPECT_EQ(e.SeInstala, "03:30");
  EXPECT_EQ(e.Instalada, "1.0");
  EXPECT_FALSE(e.RevisadoEn.empty());
  EXPECT_EQ(c.descargas(), c.lista());
  EXPECT_EQ(*plataforma::leerArchivo(c.a.descargas() + "/version.json"), c.manifiesto("2.0"));
  EXPECT_EQ(*plataforma::leerArchivo(c.a.descargas() + "/version.json.firma"), c.llaves.firmar(c.manifiesto("2.0")));
  EXPECT_EQ(actualizar::huellaDe(e.Archivo), sha256(c.instalador));
  EXPECT_NE(c.log->texto().find("Bajando la versión 2.0 (0 MB)…\n"), std::string::npos) << c.log->texto();
  EXPECT_NE(c.log->texto().find("Versión 2.0 lista para instalarse.\n"), std::string::npos);
  EXPECT_EQ(c.nube.cuantas(std::string(plataforma::canalDeInstaladores()) + c.archivo), 1);

  // Already complete: not downloaded again; a stray file goes.
  std::ofstream(c.a.descargas() + "/viejo.parcial") << "x";
  EXPECT_EQ(c.revisar().Estado, "lista");
  EXPECT_EQ(c.nube.cuantas(std::string(plataforma::canalDeInstaladores()) + c.archivo), 1);
  EXPECT_EQ(c.descargas(), c.lista());

  // A failing check leaves a ready version ready.
  c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json", {500, "no"});
  auto sigue = c.revisar();
  EXPECT_EQ(sigue.Estado, "lista");
  EXPECT_NE(c.log->texto().find("Actualizaciones: no se pudo preguntar a la nube por versiones nuevas: la nube contestó 500 Internal Server Error"),
            std::string::npos)
      << c.log->texto();

  // An installer altered on disk after its download is downloaded again.
  std::ofstream(e.Archivo, std::ios::app) << "!";
  c.publicar("2.0");
  EXPECT_EQ(c.revisar().Estado, "lista");
  EXPECT_EQ(c.nube.cuantas(std::string(plataforma::canalDeInstaladores()) + c.archivo), 2);
  EXPECT_EQ(actualizar::huellaDe(e.Archivo), sha256(c.instalador));

  // The version running now is the one published: up to date, the downloads deleted, the note
  // of the installation kept.
  auto antes = c.a.leerEstado();
  antes.Detalle = "Actualizado el 2026-12-17 a la versión 1.0.";
  c.a.guardarEstado(antes);
  c.publicar("1.0");
  auto aldia = c.revisar();
  EXPECT_EQ(aldia.Estado, "al_dia");
  EXPECT_TRUE(aldia.Disponible.empty() && aldia.Archivo.empty() && aldia.Sha256.empty() && aldia.SeInstala.empty());
  EXPECT_EQ(aldia.Detalle, "Actualizado el 2026-12-17 a la versión 1.0.");
  EXPECT_TRUE(c.descargas().empty());
}

TEST(RevisarConNubeDePrueba, SinNubeYBarrasFinales) {
  {
    Caso c;
    std::ofstream(c.a.rutas.Env) << "APP_KEY=x\nPOS_NUBE_URL=\n";
    auto e = c.revisar();
    EXPECT_EQ(e.Estado, "sin_nube");
    EXPECT_EQ(e.Detalle, "Este servidor no está enlazado con la nube: no busca actualizaciones.");
    EXPECT_EQ(c.nube.cuantas(std::string(plataforma::canalDeInstaladores()) + "version.json"), 0);
  }
  for (const char* sufijo : {"", "/", "///"}) {
    Caso c(sufijo);
    EXPECT_EQ(c.revisar().Estado, "lista") << sufijo;
    EXPECT_EQ(c.nube.cuantas(std::string(plataforma::canalDeInstaladores()) + "version.json"), 1) << sufijo;
  }
  // An older version is taken like a newer one.
  Caso viejo;
  viejo.publicar("0.9");
  auto e = viejo.revisar();
  EXPECT_EQ(e.Estado, "lista");
  EXPECT_EQ(e.Disponible, "0.9");
}

TEST(RevisarConNubeDePrueba, TablaDeAtaques) {
  // Each is rejected before anything is installed: the state says why, and nothing is left in
  // the downloads folder.
  const std::string noEsLoFirmado = "lo que llegó no es lo que dice el manifiesto firmado (tamaño o huella distintos)";
  const std::string firmaInvalida = "la firma de la actualización no es válida: no se instala";
  struct Ataque {
    const char* que;
    std::function<void(Caso&)> preparar;
    std::string detalle;  // the state's Detalle, or its beginning
  };
  const Ataque ataques[] = {
      {"a manifest altered after signing (one byte)",
       [](Caso& c) { c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json", {200, c.manifiesto("2.1")}); }, firmaInvalida},
      {"white space added after signing",
       [](Caso& c) { c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json", {200, c.manifiesto("2.0") + " "}); }, firmaInvalida},
      {"a signature by another key",
       [](Caso& c) { c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json.firma", {200, Llaves().firmar(c.manifiesto("2.0"))}); }, firmaInvalida},
      {"no signature",
       [](Caso& c) { c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json.firma", {404, ""}); },
       "la versión publicada no trae firma: la nube contestó 404 Not Found"},
      {"a signature file of 1 MB (cut at 4096 bytes)",
       [](Caso& c) {
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json.firma", {200, std::string(1 << 20, 'A')});
       },
       firmaInvalida},
      {"a manifest of 10 MB (cut at 65536)",
       [](Caso& c) {
         std::string m = c.manifiesto("2.0") + std::string(10 << 20, ' ');
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json", {200, m});
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json.firma", {200, c.llaves.firmar(m)});
       },
       firmaInvalida},
      {"an installer one byte longer",
       [](Caso& c) { c.nube.poner(std::string(plataforma::canalDeInstaladores()) + c.archivo, {200, c.instalador + "x"}); }, "No se pudo bajar la versión 2.0: " + noEsLoFirmado},
      {"an endless installer",
       [](Caso& c) { c.nube.poner(std::string(plataforma::canalDeInstaladores()) + c.archivo, {200, std::string(65536, 'e'), Nube::Modo::sinFin}); },
       "No se pudo bajar la versión 2.0: " + noEsLoFirmado},
      {"an installer with another digest",
       [](Caso& c) {
         std::string otro = c.instalador;
         otro[100] = 'X';
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + c.archivo, {200, otro});
       },
       "No se pudo bajar la versión 2.0: " + noEsLoFirmado},
      {"an installer that is not there",
       [](Caso& c) { c.nube.poner(std::string(plataforma::canalDeInstaladores()) + c.archivo, {404, ""}); }, "No se pudo bajar la versión 2.0: la nube contestó 404 Not Found"},
      {"a file name with a path",
       [](Caso& c) {
         auto m = c.manifiesto("2.0", -1, "", "../InstalarPuntoDeVenta-2.0.deb");
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json", {200, m});
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json.firma", {200, c.llaves.firmar(m)});
       },
       "el manifiesto de la actualización viene incompleto"},
      {"a size above the limit",
       [](Caso& c) {
         auto m = c.manifiesto("2.0", (std::int64_t{1} << 30) + 1);
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json", {200, m});
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json.firma", {200, c.llaves.firmar(m)});
       },
       "el manifiesto de la actualización viene incompleto"},
      {"a manifest redirected to another host that serves another one",
       [](Caso& c) {
         c.nube.poner(std::string(plataforma::canalDeInstaladores()) + "version.json", {0, "", Nube::Modo::redirigir, c.nube.url("127.0.0.2") + "/otra/version.json"});
         c.nube.poner("/otra/version.json", {200, c.manifiesto("6.6")});
       },
       firmaInvalida},
  };
  for (const auto& x : ataques) {
    Caso c;
    x.preparar(c);
    auto e = c.revisar();
    EXPECT_EQ(e.Estado, "fallo") << x.que;
    EXPECT_EQ(e.Detalle.rfind(x.detalle, 0), 0u) << x.que << ": " << e.Detalle;
    EXPECT_TRUE(c.descargas().empty()) << x.que << ": " << ::testing::PrintToString(c.descargas());
  }
}

TEST(RevisarConNubeDePrueba, RedireccionDelInstaladorSeSigue) {
  // A redirect is followed (a cloud may serve its installers from elsewhere): what arrives is
  // judged by the signed size and digest, never by where it came from.
  Caso c;
  c.nube.poner(std::string(plataforma::canalDeInstaladores()) + c.archivo, {0, "", Nube::Modo::redirigir, c.nube.url("127.0.0.2") + "/espejo/instalador"});
  c.nube.poner("/espejo/instalador", {200, c.instalador});
  EXPECT_EQ(c.revisar().Estado, "lista");
}

TEST(RevisarConNubeDePrueba, LaParadaCortaUnaDescargaColgada) {
  Caso c;
  c.nube.poner(std::string(plataforma::canalDeInstaladores()) + c.archivo, {200, c.instalador.substr(0, c.instalador.size() / 2), Nube::Modo::colgada});
  comun::Cancelacion senal;
  std::thread parar([&senal] {
    std::this_thread::sleep_for(1s);
    senal.cancelar();
  });
  auto inicio = std::chrono::steady_clock::now();
  c.a.revisar(senal);
  auto duro = std::chrono::steady_clock::now() - inicio;
  parar.join();
  EXPECT_LT(duro, 4s);
  auto e = c.a.leerEstado();
  EXPECT_EQ(e.Estado, "fallo");
  EXPECT_NE(e.Detalle.find("se canceló"), std::string::npos) << e.Detalle;
  EXPECT_TRUE(c.descargas().empty()) << ::testing::PrintToString(c.descargas());
}

TEST(RevisarConNubeDePrueba, UnaNubeQueGoteaSeCorta) {
  // A byte every 300 ms: under the minimum rate for longer than allowed (here 1 s, in a shop a
  // minute), the transfer ends as a failed download long before the whole limit.
  Caso c;
  c.a.cliente.lento = 1s;
  c.nube.poner(std::string(plataforma::canalDeInstaladores()) + c.archivo, {200, c.instalador.substr(0, 100), Nube::Modo::gotea});
  auto inicio = std::chrono::steady_clock::now();
  auto e = c.revisar();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);
  EXPECT_EQ(e.Estado, "fallo");
  EXPECT_NE(e.Detalle.find("la nube mandó menos de 1024 bytes por segundo durante 1s"), std::string::npos) << e.Detalle;
  EXPECT_TRUE(c.descargas().empty()) << ::testing::PrintToString(c.descargas());
}

// Over HTTPS the check trusts the authorities it is given (the cloud's, here a local authority
// of the test's own) and no other: with the system's alone, the cloud's certificate is refused.
TEST(RevisarConNubeDePrueba, PorHTTPSConfiaEnLaAutoridadQueSeLeDa) {
  CarpetaTemporal t;
  auto cargada = https::cargarAutoridad((t.fs() / "tls").string(), "nube");
  ASSERT_TRUE(cargada) << cargada.error().mensaje();
  std::shared_ptr<https::AutoridadLocal> autoridad = std::move(*cargada);
  autoridad->direcciones = [] { return std::vector<std::string>{}; };
  {
    Caso c("/", https::configTLS(autoridad));
    auto e = c.revisar();
    EXPECT_NE(e.Estado, "lista") << "a certificate of an authority the system does not know";
    EXPECT_EQ(c.nube.cuantas(std::string(plataforma::canalDeInstaladores()) + c.archivo), 0);
  }
  Caso c("/", https::configTLS(autoridad));
  c.a.cliente.autoridades = (t.fs() / "tls" / "autoridad.crt").string();
  auto e = c.revisar();
  EXPECT_EQ(e.Estado, "lista") << e.Detalle;
  EXPECT_EQ(e.Sha256, sha256(c.instalador));
  EXPECT_EQ(c.descargas(), c.lista());
}
