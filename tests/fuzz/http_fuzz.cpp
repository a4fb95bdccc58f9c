// The web front fed from bytes: the real connection code (framing, limits, the screens, the
// refusals from the header, the plain/TLS classification) over one end of a socket pair; the
// bytes go in at the other end followed by its end of stream, and every answer is read until
// the connection ends. The application's paths get a handler of the target's own (no PHP).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "web/router.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

struct Entorno {
  fs::path carpeta = fs::path("/dev/shm") / ("moskela-fuzz-http-" + std::to_string(::getpid()));
  asio::io_context io;
  std::unique_ptr<web::ServidorHTTP> servidor;

  Entorno() {
    fs::create_directories(carpeta / "pantallas" / "assets");
    std::ofstream(carpeta / "pantallas" / "index.html") << "<!doctype html><title>x</title>";
    std::ofstream(carpeta / "pantallas" / "assets" / "app.js") << std::string(3000, 'j');
    web::AjustesHTTP a;
    a.cabecera = a.cuerpo = a.escritura = a.ocioso = std::chrono::seconds(2);
    a.maxCabecera = 8192;
    a.maxCuerpo = 1 << 20;
    a.enMemoria = 512;  // larger bodies, and chunked ones, through the file
    a.temporales = (carpeta / "cuerpos").string();
    fs::create_directories(a.temporales);
    a.cupo = std::make_shared<web::Cupo>(1 << 20);
    a.admitir = web::admisionWeb;
    a.diagnostico = [](const std::string&) {};
    auto app = [](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
      co_await r.enviar(web::texto(p, boost::beast::http::status::ok, std::to_string(p.largoCuerpo()) + " " + p.consulta));
    };
    auto estaticos = std::make_shared<web::ArchivosEstaticos>((carpeta / "pantallas").string());
    servidor = std::make_unique<web::ServidorHTTP>(web::manejadorWeb(app, estaticos), a);
    auto autoridad = https::cargarAutoridad((carpeta / "tls").string(), "fuzz");
    if (autoridad) {
      std::shared_ptr<https::AutoridadLocal> compartida = std::move(*autoridad);
      compartida->direcciones = [] { return std::vector<std::string>{}; };
      servidor->usarTLS(https::configTLS(compartida, [](const std::string&) {}));
    }
  }
  ~Entorno() {
    std::error_code ec;
    fs::remove_all(carpeta, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  static Entorno e;
  int par[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, par) != 0) return 0;
  tcp::socket s(e.io);
  boost::system::error_code ec;
  s.assign(tcp::v4(), par[0], ec);
  ::fcntl(par[1], F_SETFL, O_NONBLOCK);
  bool fin = false;
  asio::co_spawn(e.io, e.servidor->atender(std::move(s)), [&fin](std::exception_ptr x) {
    if (x) std::rethrow_exception(x);  // a connection must never end with an exception
    fin = true;
  });
  std::size_t enviado = 0;
  char basura[65536];
  e.io.restart();
  while (!fin) {
    if (enviado < n) {
      auto m = ::send(par[1], datos + enviado, n - enviado, MSG_NOSIGNAL);
      if (m > 0) enviado += static_cast<std::size_t>(m);
      if (m < 0 && errno != EAGAIN) enviado = n;
      if (enviado == n) ::shutdown(par[1], SHUT_WR);
    } else if (n == 0) {
      ::shutdown(par[1], SHUT_WR);
    }
    while (::recv(par[1], basura, sizeof basura, 0) > 0) {
    }
    e.io.run_one_for(std::chrono::milliseconds(5));
  }
  ::close(par[1]);
  return 0;
}
