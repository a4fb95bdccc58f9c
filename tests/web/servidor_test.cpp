// The web front through real sockets: the router and screens, the HTTP server's limits, and the
// PHP pool with Debian's php-cgi.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <fstream>
#include <atomic>
#include <deque>
#include <mutex>
#include <future>

#include "apoyo/cliente_http.hpp"
#include "apoyo/gzip.hpp"
#include "plataforma/llamadas.hpp"
#include <regex>
#include <sstream>
#include <thread>

#include "comun/bitacora.hpp"
#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/proceso.hpp"
#include "apoyo/puertos.hpp"
#include "apoyo/temporal.hpp"
#include "web/fastcgi.hpp"
#include "web/grupo_php.hpp"
#include "web/hilos.hpp"
#include "web/router.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A php-cgi worker on its own port, ended with the test.
struct Trabajador {
  int puerto;
  std::unique_ptr<plataforma::Hijo> hijo;
  explicit Trabajador(const std::string& carpeta, int enPuerto = puertoLibreCualquiera(), int cuota = 500) : puerto(enPuerto) {
    auto h = plataforma::Hijo::arrancar(
        plataforma::Comando{"/usr/bin/php-cgi", {"-b", "127.0.0.1:" + std::to_string(puerto)}, carpeta,
                            {"PHP_FCGI_CHILDREN=0", "PHP_FCGI_MAX_REQUESTS=" + std::to_string(cuota)}, 0},
        nullptr);
    if (h) hijo = std::move(*h);
    for (int i = 0; i < 500 && !apoyo::escucha(puerto); ++i) std::this_thread::sleep_for(10ms);
  }
  std::string direccion() const { return "127.0.0.1:" + std::to_string(puerto); }
};

// The whole front on a free port: screens folder, a PHP front script, the pool, two I/O threads.
struct Frente {
  CarpetaTemporal t;
  fs::path pantallas = t.fs() / "pantallas";
  fs::path app = t.fs() / "app";
  std::unique_ptr<web::ServidorHTTP> servidor;  // outlives the contexts whose tasks use it
  web::HilosDeConexiones conexiones{2};         // connections on their own threads, as the server runs them
  asio::io_context io;
  // Runs until the fixture ends, even once the server has been closed by a test.
  asio::executor_work_guard<asio::io_context::executor_type> sigue = asio::make_work_guard(io);
  tcp::acceptor aceptador{io, {asio::ip::address_v4::loopback(), 0}};
  std::vector<std::unique_ptr<Trabajador>> trabajadores;
  std::vector<std::thread> hilos;
  int puerto = aceptador.local_endpoint().port();
  std::shared_ptr<web::GrupoPHP> grupo;
  std::mutex muDiagnosticos;
  std::deque<std::string> diagnosticos;
  void anotar(const std::string& t) {
    std::lock_guard l(muDiagnosticos);
    diagnosticos.push_back(t.substr(0, 200));
    if (diagnosticos.size() > 50) diagnosticos.pop_front();
  }

  explicit Frente(int cuantos = 2, std::chrono::steady_clock::duration espera = 90s, std::vector<std::string> extra = {},
                  web::AjustesHTTP ajustes = {}, web::AjustesPHP php = {}) {
    fs::create_directories(pantallas / "assets");
    fs::create_directories(app / "public");
    std::ofstream(pantallas / "index.html") << "<!doctype html><title>Punto de venta</title>";
    std::ofstream(pantallas / "assets" / "app.js") << "console.log('pos')";
    std::ofstream(pantallas / "favicon.ico") << "ico";
    fs::copy_file(FRENTE_PHP, app / "public" / "index.php");
    std::vector<std::string> direcciones;
    for (int i = 0; i < cuantos; ++i) {
      trabajadores.push_back(std::make_unique<Trabajador>((app).string()));
      direcciones.push_back(trabajadores.back()->direccion());
    }
    direcciones.insert(direcciones.end(), extra.begin(), extra.end());
    php.espera = espera;
    // The front's diagnostics are kept (the last few), not printed: some tests flood them.
    if (!php.diagnostico) php.diagnostico = [this](const std::string& t) { anotar(t); };
    if (!ajustes.diagnostico) ajustes.diagnostico = [this](const std::string& t) { anotar(t); };
    if (!ajustes.admitir) ajustes.admitir = web::admisionWeb;
    grupo = std::make_shared<web::GrupoPHP>(io.get_executor(), (app / "public" / "index.php").string(),
                                            (t.fs() / "datos").string(), direcciones, php);
    auto estaticos = std::make_shared<web::ArchivosEstaticos>(pantallas.string());
    servidor = std::make_unique<web::ServidorHTTP>(web::manejadorWeb(grupo->manejador(), estaticos), ajustes);
    servidor->repartirEn(conexiones.ejecutores());
    asio::co_spawn(io, servidor->servir(aceptador), [](std::exception_ptr, boost::system::error_code) {});
    for (int i = 0; i < 2; ++i) hilos.emplace_back([this] { io.run(); });
  }
  ~Frente() {
    auto f = asio::co_spawn(io, servidor->cerrar(1s), asio::use_future);
    f.wait_for(10s);
    io.stop();
    for (auto& h : hilos) h.join();
    conexiones.terminar();
  }

  // The front's address, for clients of the tests' own.
  tcp::endpoint donde() const { return {asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)}; }

  http::response<http::string_body> pedir(http::request<http::string_body> req) {
    asio::io_context c;
    beast::tcp_stream s(c);
    s.connect(donde());
    req.version(11);
    if (req.find(http::field::host) == req.end()) req.set(http::field::host, "127.0.0.1:" + std::to_string(puerto));
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer b;
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.skip(req.method() == http::verb::head);
    http::read(s, b, p);
    return p.release();
  }
  http::response<http::string_body> post(const std::string& destino, std::string cuerpo) {
    http::request<http::string_body> r{http::verb::post, destino, 11};
    r.set(http::field::content_type, "application/json");
    r.body() = std::move(cuerpo);
    return pedir(std::move(r));
  }
  http::response<http::string_body> get(const std::string& destino, http::fields extra = {}) {
    http::request<http::string_body> r{http::verb::get, destino, 11};
    for (const auto& f : extra) r.insert(f.name_string(), f.value());
    return pedir(std::move(r));
  }
  // Sends a GET and goes away after `espera`, without reading the answer.
  void pedirEIrse(const std::string& destino, std::chrono::milliseconds espera) {
    asio::io_context c;
    tcp::socket s(c);
    s.connect(donde());
    std::string req = "GET " + destino + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::this_thread::sleep_for(espera);
  }
  // Sends raw bytes and reads until the server closes.
  std::string crudo(const std::string& bytes) {
    asio::io_context c;
    tcp::socket s(c);
    s.connect(donde());
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    std::string r;
    asio::read(s, asio::dynamic_buffer(r), ec);
    return r;
  }
};

// A raw client of the tests' own, from a loopback address of its choice; every read waits at most
// `plazo` (the socket's own receive timeout, so a server that never answers ends the read).
struct Cliente {
  asio::io_context c;
  tcp::socket s{c};
  explicit Cliente(tcp::endpoint destino, const char* desde = "127.0.0.1", std::chrono::milliseconds plazo = 5000ms) {
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(desde), 0});
    s.connect(destino);
    timeval tv{static_cast<time_t>(plazo.count() / 1000), static_cast<suseconds_t>((plazo.count() % 1000) * 1000)};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void enviar(std::string_view t) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(t), ec);
  }
  // What arrives until `hasta` has come, the server closes, or a read waits out its deadline.
  std::string leerHasta(std::string_view hasta = {}) {
    std::string r;
    char buf[16384];
    while (hasta.empty() || r.find(hasta) == std::string::npos) {
      auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      r.append(buf, static_cast<std::size_t>(n));
    }
    return r;
  }
};

// The ends of connections to or from a loopback port in one state, from the kernel's table:
// "01" open, "06" closed and waiting out its last packets (on the side that closed first).
int conexionesA(int puerto, const std::string& estado) {
  std::ifstream in("/proc/net/tcp");
  std::string linea;
  std::getline(in, linea);
  char destino[8];
  std::snprintf(destino, sizeof destino, ":%04X", puerto);
  int n = 0;
  while (std::getline(in, linea)) {
    std::istringstream campos(linea);
    std::string numero, local, remota, st;
    campos >> numero >> local >> remota >> st;
    auto en = [&](const std::string& d) { return d.size() > 5 && d.substr(d.size() - 5) == destino; };
    if ((en(local) || en(remota)) && st == estado) ++n;
  }
  return n;
}

// What the front script answers to "?resumen=1" for this body: its length, MD5 and CONTENT_LENGTH.
bool pronto(const std::function<bool()>& cumple) {
  for (int i = 0; i < 100 && !cumple(); ++i) std::this_thread::sleep_for(50ms);
  return cumple();
}

std::string resumen(const std::string& t) {
  CarpetaTemporal c;
  auto salida = std::make_shared<comun::Memoria>();
  std::ofstream(c.fs() / "cuerpo") << t;
  (void)plataforma::ejecutar({"/usr/bin/md5sum", {(c.fs() / "cuerpo").string()}, "", {}, 0}, salida);
  return std::to_string(t.size()) + " " + salida->texto().substr(0, 32) + " " + std::to_string(t.size());
}

}  // namespace

TEST(Router, RutasDeLaAplicacion) {
  for (const char* si : {"/api", "/api/ventas", "/api/", "/salud", "/up", "/sanctum/csrf-cookie"}) EXPECT_TRUE(web::esDePHP(si)) << si;
  for (const char* no : {"/apis", "/API/ventas", "/salud/detalle", "/up/", "/sanctum", "/", "/api.js"}) EXPECT_FALSE(web::esDePHP(no)) << no;
  struct {
    const char *ruta, *limpia;
  } rutas[] = {
      {"/x/../../../secreto", "/secreto"}, {"//a/./b//c/..", "/a/b"}, {"", "/"}, {"/assets/", "/assets"},
      {"/", "/"}, {"/assets/app.js", "/assets/app.js"}, {"/a/.", "/a"}, {"/a/..", "/"}, {"/..", "/"},
      {"/a//b", "/a/b"}, {"a/b", "/a/b"}, {"/.oculto/...", "/.oculto/..."}, {"/a/./b", "/a/b"}, {"//", "/"},
  };
  for (const auto& c : rutas) EXPECT_EQ(web::limpiarRuta(c.ruta), c.limpia) << c.ruta;
}

TEST(Pantallas, ArchivosIndiceYCache) {
  Frente f(0);
  std::ofstream(f.t.fs() / "secreto") << "no se ve";
  fs::create_symlink(f.t.fs() / "secreto", f.pantallas / "enlace.txt");
  struct Caso {
    std::string ruta;
    std::string cuerpo;
    std::string cache;
    std::string tipo;
  };
  const std::string indice = "<!doctype html><title>Punto de venta</title>";
  const Caso casos[] = {
      {"/", indice, "no-cache", "text/html; charset=utf-8"},
      {"/ventas/nueva", indice, "no-cache", "text/html; charset=utf-8"},
      {"/assets", indice, "no-cache", "text/html; charset=utf-8"},
      {"/assets/no-existe.js", indice, "no-cache", "text/html; charset=utf-8"},
      {"/assets/app.js", "console.log('pos')", "public, max-age=31536000, immutable", "text/javascript; charset=utf-8"},
      {"/favicon.ico", "ico", "", "image/vnd.microsoft.icon"},
      {"/x/../../../secreto", indice, "no-cache", "text/html; charset=utf-8"},
      {"/enlace.txt", indice, "no-cache", "text/html; charset=utf-8"},
      {"/assets/%61pp.js", "console.log('pos')", "public, max-age=31536000, immutable", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : casos) {
    auto r = f.get(c.ruta);
    EXPECT_EQ(r.result_int(), 200) << c.ruta;
    EXPECT_EQ(r.body(), c.cuerpo) << c.ruta;
    EXPECT_EQ(std::string(r[http::field::cache_control]), c.cache) << c.ruta;
    EXPECT_EQ(std::string(r[http::field::content_type]), c.tipo) << c.ruta;
  }
}

TEST(Pantallas, EtiquetasYRangosDeLaMismaVersion) {
  // Every file and the index page carry a strong ETag: a copy the client names is answered 304
  // (If-None-Match before If-Modified-Since), and a range is served only of the version that
  // If-Range names, the whole file otherwise. The index page's tag follows its content.
  Frente f(0);
  std::string grande(200 * 1024, 'g');
  std::ofstream(f.pantallas / "assets" / "grande.bin", std::ios::binary) << grande;
  for (const std::string ruta : {"/", "/ventas/nueva", "/assets/app.js", "/assets/grande.bin"}) {
    auto r = f.get(ruta);
    const std::string etiqueta(r[http::field::etag]), fecha(r[http::field::last_modified]);
    ASSERT_TRUE(etiqueta.size() > 2 && etiqueta.front() == '"' && etiqueta.back() == '"') << ruta << ": " << etiqueta;
    const std::string todo = r.body();
    struct Caso {
      http::field campo;
      std::string valor;
      unsigned estado;
    };
    std::vector<Caso> casos = {
        {http::field::if_none_match, etiqueta, 304},
        {http::field::if_none_match, "W/" + etiqueta, 304},
        {http::field::if_none_match, "\"otra\", " + etiqueta, 304},
        {http::field::if_none_match, "*", 304},
        {http::field::if_none_match, "\"otra\"", 200},
        {http::field::if_range, etiqueta, 206},
        {http::field::if_range, "W/" + etiqueta, 200},
        {http::field::if_range, "\"otra\"", 200},
        {http::field::if_range, "Sun, 06 Nov 1994 08:49:37 GMT", 200},
    };
    if (!fecha.empty()) casos.push_back({http::field::if_range, fecha, 206});
    for (const auto& c : casos) {
      http::fields h;
      h.set(c.campo, c.valor);
      if (c.campo == http::field::if_range) h.set(http::field::range, "bytes=1-3");
      // A date that alone would say "unchanged" loses to an If-None-Match that does not match.
      if (c.campo == http::field::if_none_match && !fecha.empty()) h.set(http::field::if_modified_since, fecha);
      auto a = f.get(ruta, h);
      EXPECT_EQ(a.result_int(), c.estado) << ruta << " " << c.valor;
      EXPECT_EQ(a.body(), c.estado == 304 ? "" : c.estado == 206 ? todo.substr(1, 3) : todo) << ruta << " " << c.valor;
      if (c.estado == 304) {
        EXPECT_EQ(std::string(a[http::field::etag]), etiqueta) << ruta;
      }
    }
  }
  // A new index page, however quick after the last: a new tag, and the old one gets it whole.
  auto antes = f.get("/");
  std::ofstream(f.pantallas / "index.html") << "<!doctype html><title>Punto de venta 2</title>";
  http::fields h;
  h.set(http::field::if_none_match, std::string(antes[http::field::etag]));
  auto despues = f.get("/", h);
  EXPECT_EQ(despues.result_int(), 200);
  EXPECT_EQ(despues.body(), "<!doctype html><title>Punto de venta 2</title>");
  EXPECT_NE(despues[http::field::etag], antes[http::field::etag]);
}

TEST(Pantallas, TextoComprimidoParaQuienLoToma) {
  // Text goes gzipped to a client that takes gzip (made once per version of the file and
  // kept), or as the .br/.gz copy beside it when that is not older; with Vary, a tag of its own,
  // the identity bytes for a range, and never bigger than the file.
  Frente f(0);
  std::string js, css;
  for (int i = 0; js.size() < 200 * 1024; ++i) js += "function f" + std::to_string(i) + "() { return " + std::to_string(i % 7) + "; }\n";
  for (int i = 0; css.size() < 8 * 1024; ++i) css += ".c" + std::to_string(i) + " { color: red; }\n";
  std::string indice = "<!doctype html><title>Punto de venta</title>" + std::string(3000, ' ') + "<main></main>";
  std::ofstream(f.pantallas / "assets" / "grande.js") << js;
  std::ofstream(f.pantallas / "assets" / "hoja.css") << css;
  std::ofstream(f.pantallas / "assets" / "foto.png") << css;
  std::ofstream(f.pantallas / "index.html") << indice;
  std::ofstream(f.pantallas / "assets" / "pre.js") << css;
  std::ofstream(f.pantallas / "assets" / "pre.js.br") << "BROTLI";
  std::ofstream(f.pantallas / "assets" / "pre.js.gz") << "GZIP";
  // A copy older than its file is not used.
  std::ofstream(f.pantallas / "assets" / "viejo.css") << css;
  std::ofstream(f.pantallas / "assets" / "viejo.css.gz") << "VIEJO";
  fs::last_write_time(f.pantallas / "assets" / "viejo.css.gz", fs::last_write_time(f.pantallas / "assets" / "viejo.css") - 1h);
  struct Caso {
    std::string ruta, acepta;
    std::string codificacion;  // the Content-Encoding expected; "" identity
    std::string cuerpo;        // what it carries (after inflating a gzip made here)
    bool vary = true;
  };
  const Caso casos[] = {
      {"/assets/grande.js", "gzip, deflate, br", "gzip", js},
      {"/assets/hoja.css", "gzip", "gzip", css},
      {"/assets/hoja.css", "", "", css},
      {"/assets/hoja.css", "gzip;q=0", "", css},
      {"/assets/hoja.css", "identity", "", css},
      {"/assets/hoja.css", "*", "gzip", css},
      {"/assets/hoja.css", "gzip;q=0.000, *", "", css},
      {"/assets/app.js", "gzip", "", "console.log('pos')"},  // gzip would make it bigger
      {"/assets/foto.png", "gzip", "", css, false},
      {"/", "gzip", "gzip", indice},
      {"/ventas/nueva", "gzip", "gzip", indice},
      {"/assets/pre.js", "gzip, br", "br", "BROTLI"},
      {"/assets/pre.js", "gzip", "gzip", "GZIP"},
      {"/assets/pre.js", "br;q=0, *", "gzip", "GZIP"},
      {"/assets/viejo.css", "gzip", "gzip", css},
  };
  for (const auto& c : casos) {
    http::fields h;
    if (!c.acepta.empty()) h.set(http::field::accept_encoding, c.acepta);
    auto r = f.get(c.ruta, h);
    const std::string que = c.ruta + " [" + c.acepta + "]";
    ASSERT_EQ(r.result_int(), 200) << que;
    EXPECT_EQ(std::string(r[http::field::content_encoding]), c.codificacion) << que;
    EXPECT_EQ(std::string(r[http::field::vary]), c.vary ? "Accept-Encoding" : "") << que;
    std::string cuerpo = r.body();
    if (c.codificacion == "gzip" && c.cuerpo != "GZIP") {
      auto inflado = descomprimir(cuerpo);
      ASSERT_TRUE(inflado) << que;
      EXPECT_LT(cuerpo.size(), c.cuerpo.size()) << que;
      cuerpo = *inflado;
    }
    EXPECT_TRUE(cuerpo == c.cuerpo) << que << ": " << cuerpo.substr(0, 80);
    // The coded form's tag is its own, and names it in If-None-Match; HEAD says its length.
    const std::string etiqueta(r[http::field::etag]);
    auto cab = f.pedir([&] {
      http::request<http::string_body> q{http::verb::head, c.ruta, 11};
      for (const auto& x : h) q.set(x.name_string(), x.value());
      return q;
    }());
    EXPECT_EQ(std::string(cab[http::field::content_length]), std::to_string(r.body().size())) << que;
    h.set(http::field::if_none_match, etiqueta);
    EXPECT_EQ(f.get(c.ruta, h).result_int(), 304) << que;
  }
  http::fields gz, id;
  gz.set(http::field::accept_encoding, "gzip");
  EXPECT_NE(f.get("/assets/hoja.css", gz)[http::field::etag], f.get("/assets/hoja.css", id)[http::field::etag]);
  // A range is of the bytes as they are.
  gz.set(http::field::range, "bytes=0-9");
  auto parte = f.get("/assets/grande.js", gz);
  EXPECT_EQ(parte.result_int(), 206);
  EXPECT_EQ(parte.body(), js.substr(0, 10));
  EXPECT_EQ(std::string(parte[http::field::content_encoding]), "");
}

TEST(Pantallas, CondicionalesRangosYHead) {
  Frente f(0);
  auto r = f.get("/assets/app.js");
  std::string fecha(r[http::field::last_modified]);
  ASSERT_FALSE(fecha.empty());
  http::fields ims;
  ims.set(http::field::if_modified_since, fecha);
  auto no = f.get("/assets/app.js", ims);
  EXPECT_EQ(no.result_int(), 304);
  EXPECT_EQ(no.body(), "");
  EXPECT_EQ(std::string(no[http::field::last_modified]), fecha);

  http::fields rango;
  rango.set(http::field::range, "bytes=0-6");
  auto parte = f.get("/assets/app.js", rango);
  EXPECT_EQ(parte.result_int(), 206);
  EXPECT_EQ(parte.body(), "console");
  EXPECT_EQ(std::string(parte[http::field::content_range]), "bytes 0-6/18");
  rango.set(http::field::range, "bytes=-4");
  EXPECT_EQ(f.get("/assets/app.js", rango).body(), "os')");
  rango.set(http::field::range, "bytes=100-");
  EXPECT_EQ(f.get("/assets/app.js", rango).result_int(), 416);
  rango.set(http::field::range, "bytes=5-2");
  EXPECT_EQ(f.get("/assets/app.js", rango).result_int(), 200) << "an unusable range serves the whole file";
  // The index page: ranges too, no Last-Modified.
  rango.set(http::field::range, "bytes=0-8");
  auto indice = f.get("/", rango);
  EXPECT_EQ(indice.result_int(), 206);
  EXPECT_EQ(indice.body(), "<!doctype");
  EXPECT_EQ(indice.find(http::field::last_modified), indice.end());

  auto cab = f.pedir(http::request<http::string_body>{http::verb::head, "/assets/app.js", 11});
  EXPECT_EQ(cab.result_int(), 200);
  EXPECT_EQ(std::string(cab[http::field::content_length]), "18");
  EXPECT_EQ(cab.body(), "");

  // A big file streams whole, and a range from its middle is exactly those bytes.
  std::string grande;
  for (int i = 0; grande.size() < (3u << 20); ++i) grande += std::to_string(i) + " ";
  std::ofstream(f.pantallas / "assets" / "grande.bin", std::ios::binary) << grande;
  auto g = f.get("/assets/grande.bin");
  EXPECT_TRUE(g.body() == grande) << g.body().size() << " of " << grande.size();
  EXPECT_EQ(std::string(g[http::field::content_type]), "application/octet-stream");
  rango.set(http::field::range, "bytes=100000-299999");
  auto medio = f.get("/assets/grande.bin", rango);
  EXPECT_EQ(medio.result_int(), 206);
  EXPECT_TRUE(medio.body() == grande.substr(100000, 200000));
  auto cabGrande = f.pedir(http::request<http::string_body>{http::verb::head, "/assets/grande.bin", 11});
  EXPECT_EQ(std::string(cabGrande[http::field::content_length]), std::to_string(grande.size()));
  EXPECT_EQ(cabGrande.body(), "");
  {
    // Asked for one after another on one connection (the second before the first has gone
    // out), each big file comes whole with its own header, and the connection goes on.
    asio::io_context c;
    tcp::socket s(c);
    s.connect(f.donde());
    std::string dos = "GET /assets/grande.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /assets/grande.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(dos + "GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    beast::flat_buffer b;
    for (int i = 0; i < 3; ++i) {
      http::response_parser<http::string_body> lector;
      lector.body_limit(64u << 20);
      boost::system::error_code ec;
      http::read(s, b, lector, ec);
      ASSERT_FALSE(ec) << i << ": " << ec.message();
      EXPECT_TRUE(lector.get().body() == (i < 2 ? grande : std::string("console.log('pos')"))) << i;
      EXPECT_TRUE(lector.get().keep_alive()) << i;
    }
  }
  // Clients that leave in the middle of a big file harm nobody.
  for (int i = 0; i < 5; ++i) {
    asio::io_context c;
    tcp::socket s(c);
    s.connect(f.donde());
    asio::write(s, asio::buffer(std::string("GET /assets/grande.bin HTTP/1.1\r\nHost: x\r\n\r\n")));
    char poco[4096];
    s.read_some(asio::buffer(poco));
    s.set_option(asio::socket_base::linger(true, 0));  // a reset, as a client that dies
    s.close();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(f.get("/assets/grande.bin").body() == grande);
}

TEST(Pantallas, ArchivoCambiadoSeVeAlSegundo) {
  // Small files, and paths that are no file, are taken as they were for at most a second: a
  // screens update shows after it.
  Frente f(0);
  EXPECT_EQ(f.get("/assets/app.js").body(), "console.log('pos')");
  EXPECT_EQ(f.get("/favicon.ico").body(), "ico");
  EXPECT_EQ(f.get("/assets/nuevo.js").body(), "<!doctype html><title>Punto de venta</title>") << "no such file yet";
  std::ofstream(f.pantallas / "assets" / "app.js", std::ios::trunc) << "nueva()";
  std::ofstream(f.pantallas / "assets" / "nuevo.js") << "recien()";
  fs::remove(f.pantallas / "favicon.ico");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(f.get("/assets/nuevo.js").body(), "recien()") << "a file added shows too";
  auto r = f.get("/assets/app.js");
  EXPECT_EQ(r.body(), "nueva()");
  EXPECT_EQ(std::string(r[http::field::content_length]), "7");
  EXPECT_EQ(f.get("/favicon.ico").body(), "<!doctype html><title>Punto de venta</title>") << "a removed file is gone";
}

// The index page is answered from memory while it is the same file, unchanged: every change
// shows on the next request, also one that keeps its size and its modification time.
TEST(Pantallas, IndiceCambiadoSeVeEnLaPeticionSiguiente) {
  Frente f(0);
  const auto indice = f.pantallas / "index.html";
  auto escribir = [&](const fs::path& donde, const std::string& t) { std::ofstream(donde, std::ios::trunc) << t; };
  // Rewritten at once, in the same tick of the file system's clock, with the old time put back.
  escribir(indice, "<p>version A</p>");
  auto hora = fs::last_write_time(indice);
  EXPECT_EQ(f.get("/ventas").body(), "<p>version A</p>");
  escribir(indice, "<p>version B</p>");
  fs::last_write_time(indice, hora);
  EXPECT_EQ(f.get("/ventas").body(), "<p>version B</p>") << "changed in the same tick";
  // Left alone long enough to be kept in memory, then changed in the two ways a size and a
  // modification time do not show: in place, and replaced by a renamed file.
  struct Caso {
    const char* como;
    bool renombrado;
  };
  for (auto [como, renombrado] : {Caso{"in place", false}, Caso{"renamed over", true}}) {
    std::this_thread::sleep_for(3100ms);
    auto antes = f.get("/ventas").body();
    EXPECT_EQ(f.get("/ventas").body(), antes);
    hora = fs::last_write_time(indice);
    std::string nuevo = antes;
    nuevo[3] = nuevo[3] == 'X' ? 'Y' : 'X';
    auto destino = renombrado ? f.pantallas / "nuevo.html" : indice;
    escribir(destino, nuevo);
    fs::last_write_time(destino, hora);
    if (renombrado) fs::rename(destino, indice);
    auto r = f.get("/ventas");
    EXPECT_EQ(r.body(), nuevo) << como;
    EXPECT_EQ(std::string(r[http::field::content_type]), "text/html; charset=utf-8");
    EXPECT_EQ(std::string(r[http::field::cache_control]), "no-cache");
  }
  fs::remove(indice);
  EXPECT_EQ(f.get("/ventas").result_int(), 500) << "removed";
}

TEST(Pantallas, SinIndice) {
  Frente f(0);
  fs::remove(f.pantallas / "index.html");
  auto r = f.get("/ventas");
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(r.body(), "Faltan las pantallas del punto de venta.\n");
  EXPECT_EQ(f.get("/assets/app.js").result_int(), 200) << "existing files are still served";
}

TEST(PHP, ParametrosQueRecibe) {
  Frente f(1);
  http::fields h;
  h.insert("X-Doble", "a");
  h.insert("X-Doble", "b");
  h.insert("Pos-Datos", "del cliente");
  h.insert("Proxy", "http://malo:1");
  h.insert("X_Forwarded_For", "1.2.3.4");
  auto r = f.get("/api/productos?pagina=2", h);
  ASSERT_EQ(r.result_int(), 200) << r.body();
  auto j = nlohmann::json::parse(r.body());
  EXPECT_EQ(j["REQUEST_URI"], "/api/productos?pagina=2");
  EXPECT_EQ(j["QUERY_STRING"], "pagina=2");
  EXPECT_EQ(j["DOCUMENT_URI"], "/api/productos");
  EXPECT_EQ(j["SCRIPT_NAME"], "/index.php");
  EXPECT_EQ(j["SCRIPT_FILENAME"], (f.app / "public" / "index.php").string());
  EXPECT_EQ(j["DOCUMENT_ROOT"], (f.app / "public").string());
  EXPECT_EQ(j["REQUEST_METHOD"], "GET");
  EXPECT_EQ(j["SERVER_PROTOCOL"], "HTTP/1.1");
  EXPECT_EQ(j["SERVER_NAME"], "127.0.0.1");
  EXPECT_EQ(j["SERVER_PORT"], std::to_string(f.puerto));
  EXPECT_EQ(j["REMOTE_ADDR"], "127.0.0.1");
  EXPECT_EQ(j["HTTP_X_DOBLE"], "a,b");
  EXPECT_EQ(j["HTTP_POS_DATOS"], "del cliente");
  EXPECT_EQ(j["POS_DATOS"], (f.t.fs() / "datos").string());
  EXPECT_FALSE(j.contains("HTTP_PROXY"));
  EXPECT_FALSE(j.contains("HTTP_X_FORWARDED_FOR"));
  EXPECT_FALSE(j.contains("HTTPS"));

  http::request<http::string_body> post{http::verb::post, "/api/ventas", 11};
  post.set(http::field::content_type, "application/json");
  post.body() = R"({"producto": 1, "cantidad": 2})";
  auto p = f.pedir(post);
  auto jp = nlohmann::json::parse(p.body());
  EXPECT_EQ(jp["cuerpo"], post.body());
  EXPECT_EQ(jp["CONTENT_LENGTH"], std::to_string(post.body().size()));
  EXPECT_EQ(jp["CONTENT_TYPE"], "application/json");

  // A chunked upload reaches PHP whole, with its length.
  std::string crudo = f.crudo("POST /api/ventas HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              "5\r\nhola \r\n5\r\nmundo\r\n0\r\n\r\n");
  EXPECT_NE(crudo.find(R"("CONTENT_LENGTH":"10")"), std::string::npos) << crudo;
  EXPECT_NE(crudo.find(R"("cuerpo":"hola mundo")"), std::string::npos) << crudo;
}

TEST(PHP, MuchosEsperanSuTurnoSinErrores) {
  // More clients than workers, on kept-alive connections: every one waits its turn and gets
  // its answer (a waiting client is never taken for gone).
  Frente f(2);
  std::atomic<int> malas{0}, buenas{0};
  std::vector<std::thread> clientes;
  for (int c = 0; c < 30; ++c)
    clientes.emplace_back([&] {
      asio::io_context io;
      beast::tcp_stream s(io);
      s.connect(f.donde());
      for (int i = 0; i < 30; ++i) {
        http::request<http::string_body> req{http::verb::get, "/api/turno", 11};
        req.set(http::field::host, "x");
        http::write(s, req);
        beast::flat_buffer b;
        http::response<http::string_body> r;
        http::read(s, b, r);
        if (r.result_int() != 200 && malas++ == 0) ADD_FAILURE() << r.result_int() << " " << r.body();
        if (r.result_int() == 200) buenas++;
      }
    });
  for (auto& c : clientes) c.join();
  EXPECT_EQ(malas, 0);
  EXPECT_EQ(buenas, 30 * 30);  // under the workers' 500 requests each
}

TEST(PHP, CuerpoGrandeEsperaEnUnArchivo) {
  CarpetaTemporal cuerpos;
  web::AjustesHTTP ajustes;
  ajustes.temporales = cuerpos.ruta();
  ajustes.maxCuerpo = 8 * 1024 * 1024;
  Frente f(1, 90s, {}, ajustes);
  std::string grande;
  for (int i = 0; grande.size() < 3 * 1024 * 1024 + 7; ++i) grande += std::to_string(i) + ",";
  http::request<http::string_body> post{http::verb::post, "/api/subir?resumen=1", 11};
  post.body() = grande;
  auto r = f.pedir(post);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), resumen(grande));
  EXPECT_TRUE(fs::is_empty(cuerpos.fs())) << "the file goes with the request";

  // Over the limit: 413, and nothing left behind.
  auto grandote = f.crudo("POST /api/subir HTTP/1.1\r\nHost: x\r\nContent-Length: 9437184\r\n\r\n");
  EXPECT_EQ(grandote.rfind("HTTP/1.1 413 ", 0), 0u) << grandote;
  EXPECT_TRUE(fs::is_empty(cuerpos.fs()));
}

TEST(PHP, EstadoRedireccionGrandeYHead) {
  Frente f(1);
  auto creado = f.get("/api/x?estado=201");
  EXPECT_EQ(creado.result_int(), 201);
  auto ir = f.get("/api/x?ir=/otra");
  EXPECT_EQ(ir.result_int(), 302);
  EXPECT_EQ(std::string(ir[http::field::location]), "/otra");
  auto grande = f.get("/api/x?grande=200");  // 200 × 64 KiB, streamed
  EXPECT_EQ(grande.body().size(), 200u * 65536u);
  EXPECT_EQ(grande.body().substr(0, 16), "0123456789abcdef");
  auto conError = f.get("/api/x?error=1");
  EXPECT_EQ(conError.result_int(), 200) << conError.body();
  auto cab = f.pedir(http::request<http::string_body>{http::verb::head, "/api/x", 11});
  EXPECT_EQ(cab.result_int(), 200);
  EXPECT_EQ(cab.body(), "");
}

TEST(PHP, RespuestasSinCuerpoNoRompenLaConexion) {
  // 204 and 304 carry no body, whatever PHP printed: the next answer on the same connection
  // must still be read whole. A short answer goes with its length.
  Frente f(1);
  asio::io_context c;
  beast::tcp_stream s(c);
  s.connect(f.donde());
  beast::flat_buffer b;
  for (const char* destino : {"/api/x?estado=204", "/api/x?estado=304", "/api/x?estado=200"}) {
    http::request<http::string_body> req{http::verb::get, destino, 11};
    req.set(http::field::host, "x");
    http::write(s, req);
    http::response<http::string_body> res;
    beast::error_code ec;
    http::read(s, b, res, ec);
    ASSERT_FALSE(ec) << destino << ": " << ec.message();
    std::string_view d(destino);
    EXPECT_EQ(res.result_int(), std::stoi(std::string(d.substr(d.size() - 3)))) << destino;
    if (res.result_int() != 200) {
      EXPECT_EQ(res.body(), "") << destino;
      EXPECT_EQ(res.find(http::field::transfer_encoding), res.end()) << destino;
      if (res.result_int() == 204) {
        EXPECT_EQ(res.find(http::field::content_length), res.end());
      }
    } else {
      EXPECT_EQ(nlohmann::json::parse(res.body())["REQUEST_URI"], destino);
      EXPECT_EQ(std::string(res[http::field::content_length]), std::to_string(res.body().size()));
    }
  }
}

TEST(PHP, TrabajadorCaidoNoEsUnaVentaFallida) {
  // One live worker and one address where nothing listens: every request is answered.
  Frente f(1, 90s, {"127.0.0.1:" + std::to_string(puertoLibreCualquiera())});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f.get("/api/x").result_int(), 200) << i;
  // No live worker at all: 502 after trying for a second.
  Frente sin(0, 90s, {"127.0.0.1:" + std::to_string(puertoLibreCualquiera())});
  auto inicio = std::chrono::steady_clock::now();
  auto r = sin.get("/api/x");
  EXPECT_EQ(r.result_int(), 502);
  EXPECT_EQ(r.body(), "failed to connect to FastCGI application\n");
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 1s);
}

TEST(Frente, SinDescriptoresAlAceptarSigueAceptando) {
  // Out of descriptors just as connections are taken (the accepted ones then close at once): the
  // server says so once, keeps its listener, and serves the next connection when it can.
  Frente f(0);
  plataforma::fallarProximas(plataforma::Llamada::aceptar, EMFILE, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.crudo("GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"), "") << i;
  EXPECT_EQ(f.get("/assets/app.js").body(), "console.log('pos')");
  std::lock_guard l(f.muDiagnosticos);
  ASSERT_EQ(std::count_if(f.diagnosticos.begin(), f.diagnosticos.end(),
                          [](const std::string& d) { return d.rfind("no se pudo aceptar una conexión: ", 0) == 0; }),
            1)
      << "once for the run of failures";
}

TEST(PHP, OcupadosYClienteQueSeVa) {
  // The pool's clock is the test's: the wait for a free worker ends at its 90 s on that clock.
  auto reloj = std::make_shared<comun::RelojManual>();
  web::AjustesPHP php;
  php.reloj = reloj;
  Frente f(1, 90s, {}, {}, php);
  std::string cuenta = (f.t.fs() / "cuenta").string();
  // A finished request gives its worker back once: had it gone back twice, the request below
  // would find it "free" while the slow one holds it, and wait for PHP instead of getting 503.
  EXPECT_EQ(f.get("/api/x").result_int(), 200);
  std::thread lento([&] { EXPECT_EQ(f.get("/api/x?dormir=2500&contar=" + cuenta).result_int(), 200); });
  std::this_thread::sleep_for(300ms);
  const auto antes = reloj->dormidos();
  auto espera = std::async(std::launch::async, [&] { return f.get("/api/x?contar=" + cuenta); });
  for (int i = 0; i < 200 && reloj->dormidos() == antes; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(reloj->dormidos(), antes) << "the request waits for the worker";
  reloj->avanzar(89s);
  EXPECT_EQ(espera.wait_for(100ms), std::future_status::timeout) << "a second short of its limit it still waits";
  reloj->avanzar(1s);
  ASSERT_EQ(espera.wait_for(5s), std::future_status::ready);
  auto r = espera.get();
  EXPECT_EQ(r.result_int(), 503);
  EXPECT_EQ(r.body(), "El servidor está muy ocupado: intenta de nuevo.\n");
  // A client that leaves while it waits takes no worker: PHP never hears of it.
  f.pedirEIrse("/api/x?contar=" + cuenta, 200ms);
  lento.join();
  std::this_thread::sleep_for(1500ms);
  std::ifstream in(cuenta);
  std::string veces((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(veces, "x") << "only the slow request reached PHP";
}

TEST(PHP, ClienteQueSeVaNoRecibeElTrabajadorQueSeLibera) {
  // The worker frees up long before the waiting limit, after the waiting client has left: it
  // must go to nobody (PHP never hears of the request), not to the client that is gone.
  Frente f(1);
  std::string cuenta = (f.t.fs() / "cuenta").string();
  std::thread lento([&] { EXPECT_EQ(f.get("/api/x?dormir=1000&contar=" + cuenta).result_int(), 200); });
  std::this_thread::sleep_for(300ms);
  f.pedirEIrse("/api/x?contar=" + cuenta, 200ms);
  lento.join();
  EXPECT_EQ(f.get("/api/x").result_int(), 200) << "the worker is free again";
  std::ifstream in(cuenta);
  std::string veces((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(veces, "x") << "only the slow request reached PHP";
}

TEST(PHP, LaEsperaQueVenceMientrasSeLeEntregaElTrabajadorRecibeSuRespuesta) {
  // The worker is handed to the waiting request, and the hand-over (connecting to the worker and
  // sending the request, done without the pool's lock) outlasts the waiting limit: the pool's
  // clock moves past it while the hand-over is under way. The request has its worker and is
  // answered, once, and the worker comes back.
  auto reloj = std::make_shared<comun::RelojManual>();
  web::AjustesPHP php;
  php.reloj = reloj;
  std::atomic<bool> lento{false};
  std::atomic<int> entregas{0};
  php.alEntregar = [&] {
    if (lento) {
      reloj->avanzar(5s);
      ++entregas;
    }
  };
  Frente f(1, 1s, {}, {}, php);
  std::string cuenta = (f.t.fs() / "cuenta").string();
  std::thread ocupa([&] { EXPECT_EQ(f.get("/api/x?dormir=800").result_int(), 200); });
  std::this_thread::sleep_for(200ms);
  lento = true;
  auto r = f.get("/api/x?contar=" + cuenta);
  ocupa.join();
  lento = false;
  EXPECT_EQ(entregas.load(), 1) << "the hand-over went to the request that waited";
  EXPECT_EQ(r.result_int(), 200) << r.body();
  EXPECT_EQ(f.get("/api/x").result_int(), 200) << "the worker is free again";
  std::ifstream in(cuenta);
  std::string veces((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(veces, "x") << "the waiting request reached PHP once";
}

TEST(PHP, PeticionesQueEsperanLleganEnteras) {
  // Requests waiting while the only worker is busy: whoever frees it sends the next small one
  // itself; a larger one goes over from its own request. Each body reaches PHP whole, once.
  Frente f(1);
  std::thread lento([&] { EXPECT_EQ(f.get("/api/x?dormir=800").result_int(), 200); });
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> cuerpos;
  for (std::size_t largo : {0, 10, 40 * 1024, 70 * 1024, 200 * 1024}) {
    std::string c;
    for (std::size_t i = 0; c.size() < largo; ++i) c += std::to_string(i * 7919 % 1000) + ";";
    cuerpos.push_back(c.substr(0, largo));
  }
  std::vector<std::thread> clientes;
  std::vector<std::string> respuestas(cuerpos.size());
  for (std::size_t i = 0; i < cuerpos.size(); ++i)
    clientes.emplace_back([&, i] {
      http::request<http::string_body> post{http::verb::post, "/api/subir?resumen=1", 11};
      post.body() = cuerpos[i];
      auto r = f.pedir(post);
      respuestas[i] = std::to_string(r.result_int()) + " " + r.body();
    });
  for (auto& c : clientes) c.join();
  lento.join();
  for (std::size_t i = 0; i < cuerpos.size(); ++i) EXPECT_EQ(respuestas[i], "200 " + resumen(cuerpos[i])) << cuerpos[i].size();
}

TEST(PHP, LaConexionAlTrabajadorQuedaAbiertaEntrePeticiones) {
  Frente f(1);
  const int puerto = f.trabajadores[0]->puerto;
  // One request after another, with and without a body: all through one connection that PHP
  // leaves open after each answer, none closed. Counted from after the first: php-cgi takes the
  // connection that checked it listens (closed at once) only when it takes its first request.
  ASSERT_EQ(f.get("/api/x").result_int(), 200);
  const int cerradas = conexionesA(puerto, "06");
  for (int i = 0; i < 20; ++i) {
    auto r = i % 2 ? f.get("/api/x") : f.post("/api/x?resumen=1", std::string(i * 5000, 'v'));
    ASSERT_EQ(r.result_int(), 200) << i;
  }
  EXPECT_EQ(conexionesA(puerto, "01"), 2) << "both ends of one connection";
  EXPECT_EQ(conexionesA(puerto, "06"), cerradas);
  // Its process ends and another starts on the same port, unknown to the pool: the open
  // connection is seen closed, and the next request reaches the new process.
  f.trabajadores[0]->hijo->matar();
  f.trabajadores[0] = std::make_unique<Trabajador>(f.app.string(), puerto);
  EXPECT_EQ(f.get("/api/x").result_int(), 200);
  EXPECT_EQ(f.post("/api/x?resumen=1", "venta").body(), resumen("venta"));
  // php-cgi serves one connection at a time: an idle one is closed after a while, and another
  // client of the same worker (a second front) is answered then.
  asio::io_context c;
  tcp::socket otro(c);
  otro.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)});
  timeval tv{8, 0};
  ::setsockopt(otro.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  namespace fcgi = web::fastcgi;
  auto pares = fcgi::parametros(1, {{"SCRIPT_FILENAME", (f.app / "public" / "index.php").string()},
                                    {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "resumen=1"}, {"CONTENT_LENGTH", "0"},
                                    {"REDIRECT_STATUS", "200"}});
  asio::write(otro, asio::buffer(fcgi::inicio(1) + *pares + fcgi::entrada(1, "")));
  fcgi::Lector lector;
  bool fin = false;
  std::string salida;
  char buf[4096];
  while (!fin) {
    auto n = ::recv(otro.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    lector.agregar(std::string_view(buf, static_cast<std::size_t>(n)));
    while (auto r = lector.siguiente()) {
      if (!*r) break;
      if ((*r)->tipo == fcgi::kStdout) salida += (*r)->contenido;
      fin = fin || (*r)->tipo == fcgi::kEndRequest;
    }
  }
  EXPECT_TRUE(fin) << "the other client was never answered";
  EXPECT_NE(salida.find(resumen("")), std::string::npos) << salida;
  otro.close();  // php-cgi waits for it to close before it takes the next connection
  EXPECT_EQ(f.get("/api/x").result_int(), 200) << "the front connects again";
}

TEST(PHP, LaUltimaPeticionDeUnTrabajadorLlegaEntera) {
  // php-cgi ends after its quota: its last answer (long, so that it is still on its way when the
  // process ends), with the request's input not all read by PHP, still arrives whole, and the
  // worker waits out of the pool for its restart.
  CarpetaTemporal c;
  fs::create_directories(c.fs() / "app");
  Trabajador w(c.fs().string(), puertoLibreCualquiera(), 3);
  web::AjustesPHP php;
  php.cuota = 3;
  Frente f(0, 1s, {w.direccion()}, {}, php);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(f.grupo->cumplioSuCuota(0)) << i;
    auto r = f.get("/api/x?grande=20");
    EXPECT_EQ(r.result_int(), 200) << i;
    EXPECT_EQ(r.body().size(), 20u * 65536) << i;
  }
  // Its end is its own recycling (the supervisor restarts it at once), until it starts again.
  EXPECT_TRUE(f.grupo->cumplioSuCuota(0));
  // Out of the pool until it starts again: busy (503), or, once the pool's wait for its start
  // has run out on a slow machine, refused (502); never answered by the ended process.
  auto despues = f.get("/api/x").result_int();
  EXPECT_TRUE(despues == 503 || despues == 502) << despues;
}

TEST(PHP, TrabajadorCaidoEntreMuchosClientes) {
  // Clients at once against one live worker and one that refuses: the refusing one is set
  // aside and each request it refused goes to the live one, first in line; all are answered.
  Frente f(1, 90s, {"127.0.0.1:" + std::to_string(puertoLibreCualquiera())});
  std::atomic<int> buenas{0};
  std::vector<std::thread> clientes;
  for (int c = 0; c < 8; ++c)
    clientes.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (f.get("/api/x").result_int() == 200) buenas++;
    });
  for (auto& c : clientes) c.join();
  EXPECT_EQ(buenas, 40);
}

TEST(HTTP, PeticionesMalFormadas) {
  Frente f(1);
  const std::string casos[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nX-Largo: " + std::string(70000, 'a') + "\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%0 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%0d%0ab HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",
      "BASURA\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "GET sin-barra HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nSin dos puntos\r\n\r\n",
      // HTTP/1.1 names its host exactly once; HTTP/1.0 has no chunked framing.
      "GET / HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
      "POST /api/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  for (const auto& c : casos) {
    std::string r = f.crudo(c);
    EXPECT_EQ(r.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.substr(0, 60) << " → " << r.substr(0, 60);
    EXPECT_TRUE(r.ends_with("\r\n\r\nLa petición está mal formada.\n")) << r;
  }
  EXPECT_EQ(f.get("/").result_int(), 200) << "the server goes on";
  EXPECT_EQ(f.crudo("GET /assets/app.js HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "HTTP/1.0 needs no host";
}

TEST(HTTP, CabeceraLentaSeCorta) {
  web::AjustesHTTP a;
  a.cabecera = 1s;
  Frente f(0, 90s, {}, a);
  asio::io_context c;
  tcp::socket s(c);
  s.connect(f.donde());
  asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  auto inicio = std::chrono::steady_clock::now();
  std::string r;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(r), ec);  // ends when the server closes
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);
  EXPECT_EQ(r, "");
}

// Each loop takes its own connections: with one loop held up, connections are still answered by
// the other, and closing the server stops every loop from accepting.
TEST(HTTP, BucleOcupadoNoRetieneConexionesNuevas) {
  Frente f(0);
  std::promise<void> soltar;
  auto soltado = soltar.get_future().share();
  std::promise<void> retenido;
  asio::post(f.conexiones.ejecutores().at(0), [soltado, &retenido] {
    retenido.set_value();
    soltado.wait();
  });
  retenido.get_future().wait();
  {
    struct Suelta {
      std::promise<void>& p;
      ~Suelta() { p.set_value(); }
    } suelta{soltar};
    for (int i = 0; i < 6; ++i) {
      // A client of its own with a deadline: a connection left with the held loop would hang.
      asio::io_context c;
      std::string cuerpo;
      boost::system::error_code fallo;
      auto pedir = [&]() -> asio::awaitable<void> {
        beast::tcp_stream s(c);
        s.expires_after(5s);
        auto [e1] = co_await s.async_connect(f.donde(), asio::as_tuple(asio::use_awaitable));
        http::request<http::empty_body> req{http::verb::get, "/assets/app.js", 11};
        req.set(http::field::host, "x");
        req.set(http::field::connection, "close");
        auto [e2, n2] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
        beast::flat_buffer b;
        http::response<http::string_body> r;
        auto [e3, n3] = co_await http::async_read(s, b, r, asio::as_tuple(asio::use_awaitable));
        fallo = e1 ? e1 : e2 ? e2 : e3;
        cuerpo = r.body();
      };
      asio::co_spawn(c, pedir(), asio::detached);
      c.run();
      ASSERT_FALSE(fallo) << "conexión " << i << ": " << fallo.message();
      EXPECT_EQ(cuerpo, "console.log('pos')");
    }
  }
  auto cerrado = asio::co_spawn(f.io, f.servidor->cerrar(1s), asio::use_future);
  ASSERT_EQ(cerrado.wait_for(10s), std::future_status::ready);
  // Whatever `cerrar` left for the loops to do has run once they reach a task posted after it.
  for (const auto& ex : f.conexiones.ejecutores()) {
    std::promise<void> hecho;
    asio::post(ex, [&hecho] { hecho.set_value(); });
    hecho.get_future().wait();
  }
  EXPECT_FALSE(apoyo::escucha(f.puerto));
}

// The deadlines hold only while the server waits on the client: an answer that takes longer
// than both is still written whole, and the idle wait after it then ends the connection.
TEST(HTTP, PlazosSoloMientrasSeEsperaAlCliente) {
  web::AjustesHTTP a;
  a.cabecera = 1s;
  a.ocioso = 1s;
  Frente f(1, 90s, {}, a);
  asio::io_context c;
  tcp::socket s(c);
  s.connect(f.donde());
  asio::write(s, asio::buffer(std::string("GET /api/x?dormir=2500 HTTP/1.1\r\nHost: x\r\n\r\n")));
  beast::flat_buffer b;
  http::response<http::string_body> r;
  boost::system::error_code ec;
  http::read(s, b, r, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_TRUE(r.keep_alive());
  auto inicio = std::chrono::steady_clock::now();
  std::string resto;
  asio::read(s, asio::dynamic_buffer(resto), ec);  // ends when the server closes the idle connection
  auto duro = std::chrono::steady_clock::now() - inicio;
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_GE(duro, 900ms);
  EXPECT_LT(duro, 5s);
  EXPECT_EQ(resto, "");
}

namespace {

// A FastCGI peer that misbehaves in one way, on every connection it takes.
struct PeerMalo {
  asio::io_context io;
  tcp::acceptor a{io, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<bool> fin{false};
  std::atomic<int> peticiones{0};  // connections that brought it something
  std::thread hilo;
  explicit PeerMalo(std::function<void(tcp::socket&)> hacer) {
    hilo = std::thread([this, hacer] {
      while (!fin) {
        boost::system::error_code ec;
        tcp::socket s(io);
        a.accept(s, ec);
        if (ec || fin) return;
        std::vector<char> buf(65536);
        if (s.read_some(asio::buffer(buf), ec) > 0) ++peticiones;
        hacer(s);
      }
    });
  }
  ~PeerMalo() {
    fin = true;
    asio::io_context c;
    tcp::socket s(c);
    boost::system::error_code ec;
    s.connect(a.local_endpoint(), ec);  // wakes the blocked accept
    hilo.join();
  }
  std::string direccion() { return "127.0.0.1:" + std::to_string(a.local_endpoint().port()); }
};

}  // namespace

TEST(PHP, PeerQueSeComportaMal) {
  auto basura = [](tcp::socket& s) { asio::write(s, asio::buffer(std::string("HTTP/1.0 200 OK\r\n\r\nno es fastcgi"))); };
  auto cierra = [](tcp::socket& s) { s.close(); };
  auto corta = [](tcp::socket& s) {
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();  // a reset
  };
  auto inunda = [](tcp::socket& s) {
    std::string r;
    for (int i = 0; i < 160; ++i) {
      std::string c(65528, 'e');
      r += std::string{1, 7, 0, 1, static_cast<char>(0xff), static_cast<char>(0xf8), 0, 0} + c;
    }
    boost::system::error_code ec;
    asio::write(s, asio::buffer(r), ec);
  };
  struct Caso {
    std::function<void(tcp::socket&)> hacer;
    int estado;
    std::string cuerpo;
  };
  // A worker that takes the request and then ends or resets the connection (a php-cgi that
  // recorded a sale and died) may have run it: it is never sent again, to it or to another.
  const Caso casos[] = {{basura, 500, "failed to process request\n"},
                        {inunda, 500, "failed to process request\n"},
                        {cierra, 500, "failed to process request\n"},
                        {corta, 500, "failed to process request\n"}};
  for (const auto& c : casos) {
    PeerMalo peer(c.hacer);
    Frente f(0, 90s, {peer.direccion()});
    auto r = f.post("/api/ventas", R"({"producto_id":2})");
    EXPECT_EQ(r.result_int(), c.estado);
    EXPECT_EQ(r.body(), c.cuerpo);
    EXPECT_EQ(peer.peticiones.load(), 1) << "the request ran once";
    EXPECT_EQ(f.get("/").result_int(), 200);
  }
}

// php-cgi writes an answer's last records a moment after the rest: a short answer still goes
// out whole, with its length; a longer pause between pieces streams it, and it arrives whole.
TEST(PHP, ElFinQueLlegaDespuesNoParteLaRespuesta) {
  auto registro = [](char tipo, const std::string& c) {
    return std::string{1, tipo, 0, 1, static_cast<char>(c.size() >> 8), static_cast<char>(c.size() & 0xff), 0, 0} + c;
  };
  const std::string fin = registro(6, "") + registro(3, std::string(8, '\0'));
  auto aPedazos = [&](std::vector<std::string> pedazos) {
    return [=](tcp::socket& s) {
      for (const auto& p : pedazos) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(p), ec);
        std::this_thread::sleep_for(30ms);
      }
    };
  };
  const std::string cab = "Content-Type: text/plain\r\n\r\n";
  {
    PeerMalo peer(aPedazos({registro(6, cab + "hola"), fin}));
    Frente f(0, 90s, {peer.direccion()});
    auto r = f.get("/api/corto");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "hola");
    EXPECT_EQ(r[http::field::content_length], "4") << "whole, not chunked";
    EXPECT_FALSE(r.chunked());
  }
  {
    PeerMalo peer(aPedazos({registro(6, cab + "uno"), registro(6, "dos"), registro(6, "tres"), fin}));
    Frente f(0, 90s, {peer.direccion()});
    auto r = f.get("/api/a-pedazos");
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), "unodostres");
    EXPECT_EQ(f.get("/").result_int(), 200);
  }
}

TEST(PHP, TrabajadorQueNoContestaDa504YSeReinicia) {
  // A stand-in worker takes the request and never answers: 504 once its limit passes on the
  // server's clock (the test's), the worker is asked to restart, and the next request is
  // answered by a live one.
  PeerMalo callado([](tcp::socket& s) {
    boost::system::error_code ec;
    std::vector<char> buf(1024);
    s.read_some(asio::buffer(buf), ec);  // until the front gives up on it
  });
  auto reloj = std::make_shared<comun::RelojManual>();
  std::atomic<int> reinicios{-1};
  web::AjustesHTTP a;
  a.reloj = reloj;
  web::AjustesPHP php;
  php.reloj = reloj;
  php.respuesta = 2s;
  php.reiniciar = [&](std::size_t i) { reinicios = static_cast<int>(i); };
  Frente f(1, 90s, {callado.direccion()}, a, php);
  // The live worker is busy: the next request goes to the silent one. The busy one is done
  // before the clock moves, so that only the silent worker's limit passes.
  auto lenta = std::async(std::launch::async, [&] { return f.get("/api/x?dormir=500").result_int(); });
  std::this_thread::sleep_for(200ms);
  auto r = std::async(std::launch::async, [&] { return f.get("/api/x"); });
  ASSERT_TRUE(pronto([&] { return callado.peticiones > 0; })) << "the silent worker has the request";
  EXPECT_EQ(lenta.get(), 200);
  reloj->avanzar(1900ms);
  EXPECT_EQ(r.wait_for(300ms), std::future_status::timeout) << "before its limit the request still waits";
  // Past the limit and the deadline sweep's next round (every 250 ms).
  reloj->avanzar(600ms);
  if (r.wait_for(5s) != std::future_status::ready) {
    reloj->avanzar(1h);  // lets the request end, so that the test can
    FAIL() << "no answer once the limit passed";
  }
  auto res = r.get();
  EXPECT_EQ(res.result_int(), 504);
  EXPECT_EQ(res.body(), "La aplicación no contestó a tiempo: intenta de nuevo.\n");
  EXPECT_EQ(reinicios.load(), 1);
  {
    std::lock_guard l(f.muDiagnosticos);
    std::string todos;
    for (const auto& d : f.diagnosticos) todos += d + "\n";
    EXPECT_NE(todos.find("PHP " + callado.direccion() + ": no contestó en 2s: se reinicia"), std::string::npos) << todos;
  }
  EXPECT_EQ(f.get("/api/x").result_int(), 200) << "the silent worker is set aside: a live one answers";
}

TEST(PHP, CuerposSinLugarEnDisco) {
  // The bodies that wait on disk have a bound in all: one that does not fit gets 503 at once
  // (a declared length) or as soon as it outgrows it (chunked), and leaves nothing behind.
  CarpetaTemporal tmp;
  web::AjustesHTTP a;
  a.enMemoria = 1024;
  a.temporales = tmp.ruta();
  a.cupo = std::make_shared<web::Cupo>(100 * 1024);
  Frente f(1, 90s, {}, a);
  auto cabe = f.post("/api/x?resumen=1", std::string(50 * 1024, 'a'));
  EXPECT_EQ(cabe.body(), resumen(std::string(50 * 1024, 'a')));
  std::string declarado = f.crudo("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n");
  EXPECT_EQ(declarado.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << declarado;
  std::string trozos = "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) trozos += "8000\r\n" + std::string(0x8000, 'b') + "\r\n";
  trozos += "0\r\n\r\n";
  std::string fragmentado = f.crudo(trozos);
  EXPECT_EQ(fragmentado.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << fragmentado.substr(0, 100);
  EXPECT_EQ(a.cupo->usado(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp.fs()));
}

TEST(PHP, ConsultasLargas) {
  // A long query reaches PHP whole (its parameters take more than one record, each pair whole);
  // one whose parameter no record can hold gets 414 before any worker is used.
  web::AjustesHTTP a;
  a.maxCabecera = 256 * 1024;
  Frente f(1, 90s, {}, a);
  std::string larga(40000, 'q');
  auto r = f.get("/api/x?a=" + larga);
  ASSERT_EQ(r.result_int(), 200) << r.body().substr(0, 200);
  auto j = nlohmann::json::parse(r.body());
  EXPECT_EQ(j["QUERY_STRING"], "a=" + larga);
  auto muyLarga = f.get("/api/x?a=" + std::string(70000, 'q'));
  EXPECT_EQ(muyLarga.result_int(), 414);
  EXPECT_EQ(muyLarga.body(), "La dirección o una cabecera de la petición es demasiado larga.\n");
  EXPECT_EQ(f.get("/api/x").result_int(), 200);
}

TEST(HTTP, ClientesCalladosSeCortanEnSuPlazo) {
  // Each phase of a connection has its limit: a client that goes silent in it is closed then.
  web::AjustesHTTP a;
  a.cabecera = 1s;
  a.cuerpo = 1s;
  a.ocioso = 1s;
  a.escritura = 1s;
  Frente f(1, 90s, {}, a);
  struct Caso {
    const char* que;
    std::string bytes;
  };
  const Caso casos[] = {
      {"cabecera a medias", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"cuerpo que no llega", "POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n"},
      {"cuerpo grande a medias", "POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nabc"},
      {"fragmentos que no llegan", "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"fragmento a medias", "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"ocioso tras una respuesta", "GET /assets/app.js HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : casos) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(f.donde());
    asio::write(s, asio::buffer(c.bytes));
    auto inicio = std::chrono::steady_clock::now();
    std::string r;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(r), ec);  // ends when the server closes
    auto tardo = std::chrono::steady_clock::now() - inicio;
    EXPECT_GE(tardo, 900ms) << c.que;
    EXPECT_LT(tardo, 4s) << c.que;
    if (std::string(c.que) == "ocioso tras una respuesta") EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.que;
    else EXPECT_EQ(r, "") << c.que;
  }
  EXPECT_EQ(f.get("/").result_int(), 200);
}

TEST(PHP, ClientesQueNoLeenNoRetienenAlTrabajador) {
  // One worker, four clients that ask for 10 MB each and never read: PHP finishes each answer
  // into the front's buffer (memory up to its bound, then a file) and is free for a fifth client
  // at once. The clients that never read are cut off by the write limit, and their files go.
  CarpetaTemporal tmp;
  auto reloj = std::make_shared<comun::RelojManual>();
  web::AjustesHTTP a;
  a.escritura = 3s;
  a.reloj = reloj;
  web::AjustesPHP php;
  php.reloj = reloj;
  php.enMemoria = 64 * 1024;
  php.memoria = std::make_shared<web::Cupo>(256 * 1024);
  php.disco = std::make_shared<web::Cupo>(1ull << 30);
  php.temporales = tmp.ruta();
  Frente f(1, 90s, {}, a, php);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::unique_ptr<tcp::socket>> lentos;
  for (int i = 0; i < 4; ++i) {
    ios.push_back(std::make_unique<asio::io_context>());
    lentos.push_back(std::make_unique<tcp::socket>(*ios.back()));
    // A small window: the answer cannot hide in the kernel's buffers.
    lentos.back()->open(tcp::v4());
    lentos.back()->set_option(asio::socket_base::receive_buffer_size(4096));
    lentos.back()->connect(f.donde());
    asio::write(*lentos.back(), asio::buffer(std::string("GET /api/x?grande=640 HTTP/1.1\r\nHost: x\r\n\r\n")));
  }
  std::this_thread::sleep_for(300ms);
  // A client of its own with a deadline: had a slow client held the worker, it would wait.
  asio::io_context c;
  beast::tcp_stream s(c);
  s.expires_after(5s);
  s.connect(f.donde());
  http::request<http::empty_body> req{http::verb::get, "/api/x", 11};
  req.set(http::field::host, "x");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, b, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_LE(php.memoria->usado(), 256u * 1024);
  EXPECT_GT(php.disco->usado(), 0u) << "the answers wait on disk";
  EXPECT_FALSE(fs::is_empty(tmp.fs()));
  // Past the write limit every slow client has been cut short, and nothing is left behind.
  EXPECT_EQ(conexionesA(f.puerto, "01"), 2 * 5) << "before the limit the slow clients are still served";
  reloj->avanzar(3500ms);
  EXPECT_TRUE(pronto([&] { return php.disco->usado() == 0 && fs::is_empty(tmp.fs()); })) << "the answers' files go";
  for (auto& l : lentos) {
    std::string recibido;
    asio::read(*l, asio::dynamic_buffer(recibido), ec);
    EXPECT_LT(recibido.size(), 640u * 65536) << "cut off before the end";
  }
  EXPECT_EQ(php.disco->usado(), 0u);
  EXPECT_EQ(php.memoria->usado(), 0u);
  EXPECT_TRUE(fs::is_empty(tmp.fs()));
}

TEST(PHP, ElFrenteEnmarcaLasRespuestas) {
  Frente f(1);
  // PHP says 2 bytes and sends more: the answer is its 2 bytes, and the connection ends there,
  // so the rest can never pose as a second answer.
  {
    asio::io_context c;
    tcp::socket s(c);
    s.connect(f.donde());
    asio::write(s, asio::buffer(std::string("GET /api/x?forjar=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                                            "GET /api/x?forjar=1 HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string todo;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(todo), ec);
    EXPECT_EQ(todo.find("forjada"), std::string::npos) << todo;
    EXPECT_NE(todo.find("Content-Length: 2\r\n"), std::string::npos) << todo;
    EXPECT_EQ(todo.substr(todo.size() - 4), "\r\nab") << todo;
    EXPECT_EQ(todo.find("HTTP/1.1", 1), std::string::npos) << "one answer only: " << todo;
  }
  // PHP says 100 bytes and sends 5: the client sees an answer cut short, never a next one.
  {
    asio::io_context c;
    tcp::socket s(c);
    s.connect(f.donde());
    asio::write(s, asio::buffer(std::string("GET /api/x?corto=1 HTTP/1.1\r\nHost: x\r\n\r\n")));
    beast::flat_buffer b;
    http::response<http::string_body> r;
    boost::system::error_code ec;
    http::read(s, b, r, ec);
    EXPECT_EQ(ec, http::error::partial_message);
  }
  // PHP's own Transfer-Encoding and Connection never go out: the answer is framed by the front
  // and the connection stays open.
  {
    asio::io_context c;
    beast::tcp_stream s(c);
    s.connect(f.donde());
    for (int i = 0; i < 2; ++i) {
      http::request<http::empty_body> req{http::verb::get, "/api/x?enmarcado=1", 11};
      req.set(http::field::host, "x");
      http::write(s, req);
      beast::flat_buffer b;
      http::response<http::string_body> r;
      http::read(s, b, r);
      EXPECT_EQ(r.body(), "enmarcado");
      EXPECT_TRUE(r.keep_alive());
      EXPECT_EQ(r.count(http::field::keep_alive), 0u);
      EXPECT_EQ(r[http::field::content_length], "9");
    }
  }
}

TEST(HTTP, ConexionesConTope) {
  // One address fills its share with bodies that never come: its next connection is told 503 at
  // once, while another address is still served, by the screens and by PHP.
  web::AjustesHTTP a;
  a.maxConexiones = 30;
  a.maxPorCliente = 20;
  Frente f(1, 90s, {}, a);
  std::vector<std::unique_ptr<Cliente>> retenidos;
  for (int i = 0; i < 20; ++i) {
    retenidos.push_back(std::make_unique<Cliente>(f.donde(), "127.0.0.1"));
    retenidos.back()->enviar("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  }
  std::this_thread::sleep_for(500ms);  // all of them taken in
  Cliente demas(f.donde(), "127.0.0.1");
  std::string rechazo = demas.leerHasta();
  EXPECT_EQ(rechazo.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << rechazo;
  EXPECT_TRUE(rechazo.ends_with("El servidor está muy ocupado: intenta de nuevo.\n")) << rechazo;
  for (const char* destino : {"/assets/app.js", "/api/x"}) {
    Cliente otro(f.donde(), "127.0.0.2");
    otro.enviar(std::string("GET ") + destino + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(otro.leerHasta().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << destino;
  }
  // At the cap in all with every connection at the server's own work (requests waiting for
  // the one PHP worker), a new connection waits in the system's queue until one ends.
  retenidos.clear();
  std::vector<std::unique_ptr<Cliente>> ocupados;
  for (const char* desde : {"127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 15; ++i) {
      ocupados.push_back(std::make_unique<Cliente>(f.donde(), desde));
      ocupados.back()->enviar("GET /api/x?dormir=3000 HTTP/1.1\r\nHost: x\r\n\r\n");
    }
  std::this_thread::sleep_for(500ms);
  Cliente espera(f.donde(), "127.0.0.2", 1500ms);
  espera.enviar("GET /assets/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(espera.leerHasta(), "") << "not taken in while at the cap";
  ocupados.pop_back();
  EXPECT_EQ(espera.leerHasta().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "taken in once one ended";
}

TEST(HTTP, ConMuchasAbiertasEsperanAparcadas) {
  // As with many connections open: a new connection waits for its first bytes parked, one whose
  // requests come apart is parked between them at once, one whose requests come one right after
  // the other keeps its task until it has waited a while. Each request is served whole however
  // its bytes come: more of them than a parked connection reads, in pieces, two at once.
  web::AjustesHTTP a;
  a.aparcarDesde = 0;
  a.aparcarTras = 300ms;
  a.ocioso = 2s;
  Frente f(1, 90s, {}, a);
  const std::string relleno(700, 'x');  // a header longer than what a parked connection reads
  const std::string pedido = "GET /assets/app.js HTTP/1.1\r\nHost: x\r\nX-Relleno: " + relleno + "\r\n\r\n";
  auto aparcadas = [&] { return f.servidor->aparcadas(); };
  Cliente c(f.donde());
  ASSERT_TRUE(pronto([&] { return aparcadas() == 1; })) << "parked before its first bytes";
  c.enviar(pedido.substr(0, 100));
  std::this_thread::sleep_for(100ms);
  c.enviar(pedido.substr(100));
  auto r = c.leerHasta("console.log('pos')");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_TRUE(pronto([&] { return aparcadas() == 2; })) << "parked once answered";
  std::this_thread::sleep_for(200ms);
  // Two requests at once, then one right after each answer: the connection stays with its task.
  c.enviar(pedido + "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
  r = c.leerHasta("\r\n\r\nico");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  EXPECT_NE(r.find("console.log('pos')HTTP/1.1 200 OK\r\n"), std::string::npos) << r;
  for (int i = 0; i < 5; ++i) {
    c.enviar("GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.leerHasta("\r\n\r\nico").find("200 OK"), std::string::npos);
  }
  const auto seguidas = aparcadas();
  EXPECT_LE(seguidas, 4u) << "one right after the other, it is not parked each time";
  // Idle past aparcarTras: the sweep parks it, and its next request is served as before.
  EXPECT_TRUE(pronto([&] { return aparcadas() > seguidas; })) << "parked by the sweep";
  c.enviar(pedido);
  r = c.leerHasta("console.log('pos')");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
  // Parked, a client that leaves frees its place, and the idle deadline still reaches one.
  { Cliente vase(f.donde()); }
  EXPECT_TRUE(pronto([&] { return conexionesA(f.puerto, "01") == 2; })) << "only c is left open";
  char b;
  EXPECT_EQ(::recv(c.s.native_handle(), &b, 1, 0), 0) << "closed by the server (not the client's 5 s wait)";
}

TEST(HTTP, AlTopeSeCierranLasQueMasEsperanASuCliente) {
  // Two addresses fill every place with bodies that trickle in: a third address is served
  // within a second all the same, since at the cap the connections that wait longest on their
  // clients are closed first; its requests get their answer whole.
  web::AjustesHTTP a;
  a.maxConexiones = 40;
  a.maxPorCliente = 20;
  Frente f(1, 90s, {}, a);
  std::vector<std::unique_ptr<Cliente>> gotas;
  for (const char* desde : {"127.0.0.1", "127.0.0.2"})
    for (int i = 0; i < 20; ++i) {
      gotas.push_back(std::make_unique<Cliente>(f.donde(), desde));
      gotas.back()->enviar("POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx");
    }
  std::this_thread::sleep_for(500ms);  // all of them taken in
  for (const char* destino : {"/assets/app.js", "/api/x"}) {
    Cliente otro(f.donde(), "127.0.0.3", 1000ms);
    otro.enviar(std::string("GET ") + destino + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string r = otro.leerHasta();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << destino << ": " << r;
  }
  std::lock_guard l(f.muDiagnosticos);
  EXPECT_TRUE(std::any_of(f.diagnosticos.begin(), f.diagnosticos.end(),
                          [](const std::string& t) { return t.find("se llegó al tope de 40 conexiones abiertas") != std::string::npos; }));
}

TEST(HTTP, SoloLaAplicacionTomaCuerpos) {
  // The screens and their files answer GET and HEAD: anything else, and any body, is refused
  // from the header alone, with nothing read to disk.
  CarpetaTemporal tmp;
  web::AjustesHTTP a;
  a.enMemoria = 1024;
  a.temporales = tmp.ruta();
  Frente f(1, 90s, {}, a);
  struct Caso {
    std::string pedido, estado, cuerpo;
  };
  const Caso casos[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262144000\r\n\r\n", "405 Method Not Allowed", "Solo lectura.\n"},
      {"PUT /assets/app.js HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "405 Method Not Allowed", "Solo lectura.\n"},
      {"DELETE /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "405 Method Not Allowed", "Solo lectura.\n"},
      {"POST /tablet HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n", "405 Method Not Allowed",
       "Solo lectura.\n"},
      {"GET /caja HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "413 Payload Too Large",
       "La petición es demasiado grande.\n"},
  };
  for (const auto& c : casos) {
    Cliente cliente(f.donde());
    cliente.enviar(c.pedido);
    std::string r = cliente.leerHasta(c.cuerpo);
    EXPECT_EQ(r.rfind("HTTP/1.1 " + c.estado + "\r\n", 0), 0u) << c.pedido << " → " << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + c.cuerpo)) << r;
    if (c.estado.starts_with("405")) {
      EXPECT_NE(r.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << r;
    }
    EXPECT_TRUE(fs::is_empty(tmp.fs())) << c.pedido;
  }
  EXPECT_EQ(f.get("/assets/app.js").result_int(), 200);
}

TEST(HTTP, SubidasEnParaleloDentroDelCupo) {
  // Bodies parked on disk share one bound: while two uploads hold it, a third is refused at
  // once; the two then finish, and the space is all given back.
  CarpetaTemporal tmp;
  web::AjustesHTTP a;
  a.enMemoria = 1024;
  a.temporales = tmp.ruta();
  a.cupo = std::make_shared<web::Cupo>(100 * 1024);
  Frente f(1, 90s, {}, a);
  const std::string cuerpo(40000, 'c');
  const std::string cabecera = "POST /api/x?resumen=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 40000\r\n\r\n";
  std::vector<std::unique_ptr<Cliente>> subiendo;
  for (int i = 0; i < 2; ++i) {
    subiendo.push_back(std::make_unique<Cliente>(f.donde()));
    subiendo.back()->enviar(cabecera + cuerpo.substr(0, 10));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.cupo->usado(), 80000u);
  Cliente tercera(f.donde());
  tercera.enviar(cabecera);
  EXPECT_EQ(tercera.leerHasta().rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u);
  for (auto& c : subiendo) {
    c->enviar(cuerpo.substr(10));
    EXPECT_TRUE(c->leerHasta().ends_with(resumen(cuerpo)));
  }
  EXPECT_TRUE(pronto([&] { return a.cupo->usado() == 0; }));
}

TEST(HTTP, EsperarPermisoParaElCuerpo) {
  // A client that sends "Expect: 100-continue" hears "100 Continue" once its body will be read
  // (in memory or on disk), and its final answer at once when it will not.
  web::AjustesHTTP a;
  a.enMemoria = 1024;
  a.cupo = std::make_shared<web::Cupo>(4096);
  CarpetaTemporal tmp;
  a.temporales = tmp.ruta();
  Frente f(1, 90s, {}, a);
  for (std::size_t largo : {500u, 2048u}) {
    Cliente c(f.donde());
    c.enviar("POST /api/x?resumen=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: " +
             std::to_string(largo) + "\r\n\r\n");
    EXPECT_EQ(c.leerHasta("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << largo;
    c.enviar(std::string(largo, 'e'));
    std::string r = c.leerHasta();
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    EXPECT_TRUE(r.ends_with(resumen(std::string(largo, 'e')))) << r;
  }
  const std::pair<std::string, std::string> rechazos[] = {
      {"POST /api/x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 999999999999\r\n\r\n", "413"},
      {"POST /api/x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 8192\r\n\r\n", "503"},
      {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "405"},
  };
  for (const auto& [pedido, estado] : rechazos) {
    Cliente c(f.donde());
    c.enviar(pedido);
    std::string r = c.leerHasta();
    EXPECT_EQ(r.rfind("HTTP/1.1 " + estado + " ", 0), 0u) << pedido << " → " << r;
  }
}

TEST(HTTP, RematesYFecha) {
  // Trailer fields of a chunked body never reach PHP as headers; every answer carries its Date.
  Frente f(1);
  std::string r = f.crudo(
      "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n"
      "Connection: close\r\n\r\n5\r\nhola!\r\n0\r\nContent-Type: text/otro\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n");
  auto cuerpo = r.substr(r.find("\r\n\r\n") + 4);
  auto j = nlohmann::json::parse(cuerpo, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r;
  EXPECT_EQ(j["CONTENT_TYPE"], "application/json");
  EXPECT_FALSE(j.contains("HTTP_X_FORWARDED_FOR")) << cuerpo;
  EXPECT_EQ(j["cuerpo"], "hola!");
  const std::regex fecha(R"(\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n)");
  for (const std::string& pedido : {std::string("GET /assets/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                                    std::string("GET /caja HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                                    std::string("GET /api/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                                    std::string("BASURA\r\n\r\n")}) {
    std::string respuesta = f.crudo(pedido);
    EXPECT_TRUE(std::regex_search(respuesta.substr(0, respuesta.find("\r\n\r\n") + 2), fecha)) << respuesta.substr(0, 300);
  }
}

namespace {

// Whether this process has a mount namespace apart from its parent's (the test command runs
// these tests under unshare): only then may a test mount a file system.
bool montajesPropios() {
  std::error_code a, b;
  auto propio = fs::read_symlink("/proc/self/ns/mnt", a);
  auto delPadre = fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/ns/mnt", b);
  return !a && !b && propio != delPadre;
}

// A small file system of the test's own, filled and emptied at will.
struct DiscoPequeno {
  CarpetaTemporal t;
  bool montado = false;
  explicit DiscoPequeno(int kib) {
    montado = ::mount("tmpfs", t.ruta().c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k,mode=700").c_str()) == 0;
  }
  ~DiscoPequeno() {
    if (montado) ::umount2(t.ruta().c_str(), MNT_DETACH);
  }
  std::string ruta() const { return t.ruta(); }
  void llenar() {
    std::ofstream f(t.fs() / "relleno", std::ios::binary);
    std::string bloque(4096, 'r');
    while (f.write(bloque.data(), static_cast<std::streamsize>(bloque.size())) && f.flush()) {
    }
  }
  void vaciar() { fs::remove(t.fs() / "relleno"); }
};

}  // namespace

TEST(DiscoLleno, BitacoraCuentaLasLineasPerdidas) {
  if (!montajesPropios()) GTEST_SKIP() << "needs a mount namespace of its own (the test command gives it one)";
  DiscoPequeno d(64);
  ASSERT_TRUE(d.montado) << std::strerror(errno);
  auto destino = plataforma::abrirParaAgregar(d.ruta() + "/servidor.log");
  ASSERT_TRUE(destino);
  comun::Bitacora b(*destino);
  // The first line fills the file's page exactly (date, space, text, line break): the file
  // system then has to find room for any line after it.
  b.escribir("antes" + std::string(4096 - 20 - 5 - 1, '.'));
  d.llenar();
  for (int i = 0; i < 3; ++i) b.escribir("perdida " + std::to_string(i));
  d.vaciar();
  b.escribir("después");
  std::ifstream f(d.ruta() + "/servidor.log");
  std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_match(texto, std::regex(R"(\S+ \S+ antes\.+\n\S+ \S+ 3 líneas de la bitácora no se pudieron escribir\.\n\S+ \S+ después\n)")))
      << texto;
}

TEST(DiscoLleno, UnaLineaQueNoCabeNoQuedaPartida) {
  // The disk fills in the middle of a line: none of it stays in the file, and the next line
  // after the room comes back starts a line of its own.
  if (!montajesPropios()) GTEST_SKIP() << "needs a mount namespace of its own (the test command gives it one)";
  DiscoPequeno d(64);
  ASSERT_TRUE(d.montado) << std::strerror(errno);
  auto destino = plataforma::abrirParaAgregar(d.ruta() + "/servidor.log");
  ASSERT_TRUE(destino);
  comun::Bitacora b(*destino);
  b.escribir("antes");  // the file's first page has room left, for part of the next line only
  d.llenar();
  b.escribir("larga " + std::string(6000, 'x'));
  d.vaciar();
  b.escribir("después");
  std::ifstream f(d.ruta() + "/servidor.log");
  std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(std::regex_match(texto, std::regex(R"(\S+ \S+ antes\n\S+ \S+ 1 línea de la bitácora no se pudo escribir\.\n\S+ \S+ después\n)")))
      << texto.substr(0, 300);
}

TEST(DiscoLleno, CuerpoSinLugarDa507) {
  // The folder of parked bodies fills during an upload: the client hears 507 and the log says
  // why, nothing is left there, and uploads work again once there is room.
  if (!montajesPropios()) GTEST_SKIP() << "needs a mount namespace of its own (the test command gives it one)";
  DiscoPequeno d(512);
  ASSERT_TRUE(d.montado) << std::strerror(errno);
  web::AjustesHTTP a;
  a.enMemoria = 1024;
  a.temporales = d.ruta();
  Frente f(1, 90s, {}, a);
  const std::string grande(1 << 20, 'g');
  std::string trozos;
  for (std::size_t i = 0; i < grande.size(); i += 0x8000) trozos += "8000\r\n" + grande.substr(i, 0x8000) + "\r\n";
  trozos += "0\r\n\r\n";
  for (const std::string& pedido :
       {"POST /api/x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(grande.size()) + "\r\n\r\n" + grande,
        "POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + trozos}) {
    Cliente c(f.donde());
    std::thread enviar([&] { c.enviar(pedido); });
    std::string r = c.leerHasta();
    enviar.join();
    EXPECT_EQ(r.rfind("HTTP/1.1 507 Insufficient Storage\r\n", 0), 0u) << r.substr(0, 200);
    EXPECT_TRUE(r.ends_with("El servidor se quedó sin lugar en el disco: intenta más tarde.\n")) << r;
    EXPECT_TRUE(pronto([&] { return fs::is_empty(d.t.fs()); }));
  }
  {
    std::lock_guard l(f.muDiagnosticos);
    bool dicho = false;
    for (const auto& t : f.diagnosticos) dicho = dicho || t.find("no se pudo guardar el cuerpo de una petición") != std::string::npos;
    EXPECT_TRUE(dicho);
  }
  auto cabe = f.post("/api/x?resumen=1", std::string(100 * 1024, 'a'));
  EXPECT_EQ(cabe.body(), resumen(std::string(100 * 1024, 'a')));
}

TEST(DiscoLleno, RespuestaDePHPSinLugarSeCortaYLaParadaTermina) {
  // Three clients of a 40 MB PHP answer, with 2 MB for the answers kept for them: the first
  // one's answer fills the folder, so the other two find no room once their clients have read
  // what memory held; an answer that cannot be kept anywhere ends as a failed one does (cut,
  // logged, its worker back), the first goes whole, nothing stays in the folder, and the stop
  // then ends in its time.
  if (!montajesPropios()) GTEST_SKIP() << "needs a mount namespace of its own (the test command gives it one)";
  DiscoPequeno d(2048);
  ASSERT_TRUE(d.montado) << std::strerror(errno);
  web::AjustesPHP php;
  php.temporales = d.ruta();
  auto f = std::make_unique<Frente>(3, 90s, std::vector<std::string>{}, web::AjustesHTTP{}, php);
  std::vector<std::unique_ptr<Cliente>> clientes;
  auto lleno = [&] {
    struct statvfs v {};
    return ::statvfs(d.ruta().c_str(), &v) == 0 && v.f_bavail == 0;
  };
  for (int i = 0; i < 3; ++i) {
    clientes.push_back(std::make_unique<Cliente>(f->donde(), "127.0.0.1", 5000ms));
    clientes.back()->enviar("GET /api/x?grande=640 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (i == 0) {
      ASSERT_TRUE(pronto(lleno)) << "the first answer fills the folder";
    }
  }
  // They read only once the three answers have filled what memory and the folder can take.
  ASSERT_TRUE(pronto([&] {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(d.t.fs())) ++n;
    return n == 3;
  }));
  std::this_thread::sleep_for(200ms);
  struct Leido {
    std::string r;
    bool alFin = false;  // the server closed; not a read that waited out its deadline
  };
  std::vector<Leido> leidos(clientes.size());
  {
    std::vector<std::jthread> lectores;
    for (std::size_t i = 0; i < clientes.size(); ++i)
      lectores.emplace_back([&, i] {
        std::vector<char> buf(1 << 16);
        ssize_t n;
        while ((n = ::recv(clientes[i]->s.native_handle(), buf.data(), buf.size(), 0)) > 0)
          leidos[i].r.append(buf.data(), static_cast<std::size_t>(n));
        leidos[i].alFin = n == 0;
      });
  }
  int enteras = 0, cortadas = 0;
  for (const auto& l : leidos) {
    EXPECT_TRUE(l.alFin) << "the answer stalled after " << l.r.size() << " bytes";
    EXPECT_EQ(l.r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << l.r.substr(0, 200);
    if (l.r.ends_with("\r\n0\r\n\r\n") && l.r.size() > 640u * 65536) ++enteras;
    else ++cortadas;
  }
  EXPECT_GE(enteras, 1);
  EXPECT_GE(cortadas, 1);
  {
    std::lock_guard l(f->muDiagnosticos);
    EXPECT_TRUE(std::any_of(f->diagnosticos.begin(), f->diagnosticos.end(),
                            [](const std::string& t) { return t.find("no hay dónde guardar la respuesta") != std::string::npos; }));
  }
  clientes.clear();
  EXPECT_TRUE(pronto([&] { return fs::is_empty(d.t.fs()); }));
  EXPECT_EQ(f->post("/api/x?resumen=1", "hola").result(), http::status::ok);
  auto parada = std::async(std::launch::async, [&] { f.reset(); });
  if (parada.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end";
    std::_Exit(1);
  }
}

TEST(Parada, ElCorteTerminaLoQueEsperaDePHP) {
  // A request whose PHP takes longer than the stop's limit: the cut ends the wait on PHP too,
  // and the stop is over within its limit plus a moment, not when PHP is done.
  auto f = std::make_unique<Frente>(1);
  Cliente c(f->donde(), "127.0.0.1", 20000ms);
  c.enviar("GET /api/x?dormir=30000 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // in PHP's hands
  auto inicio = std::chrono::steady_clock::now();
  auto parada = std::async(std::launch::async, [&] { f.reset(); });
  if (parada.wait_for(25s) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end";
    std::_Exit(1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);
  EXPECT_EQ(c.leerHasta(), "");  // cut: no answer was begun
}
