// TLS and plain HTTP on one port, through real sockets and a real handshake over loopback: the
// server's leaf checked against the authority's root for the address dialled.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/pem.h>

#include <thread>

#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "apoyo/temporal.hpp"
#include "web/http.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A GET of "/" on `s`, its answer read whole.
template <class Flujo>
http::response<http::string_body> pedir(Flujo& s) {
  // Beast writes the protocol version as major times ten plus minor, so 11 is HTTP/1.1, which
  // needs the Host header set next.
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> r;
  boost::system::error_code ec;
  // A failed read throws nothing here: ec is left aside and r comes back as an empty response.
  // Beast gives such a response status 200 by default, so the callers' comparison of the body is
  // the check that tells.
  http::read(s, b, r, ec);
  return r;
}

// A server with the local authority's TLS beside plain HTTP on a loopback port, answering
// "segura" or "simple"; closed at the end.
struct PuertoTLS {
  CarpetaTemporal t;
  std::shared_ptr<https::AutoridadLocal> autoridad;
  asio::io_context io;
  tcp::acceptor aceptador{io, {asio::ip::address_v4::loopback(), 0}};
  tcp::endpoint donde = aceptador.local_endpoint();
  std::unique_ptr<web::ServidorHTTP> servidor;
  std::thread hilo;

  explicit PuertoTLS(web::AjustesHTTP a = {}) {
    auto cargada = https::cargarAutoridad(t / "tls", "caja");
    if (!cargada) throw std::runtime_error(cargada.error().mensaje());
    autoridad = std::move(*cargada);
    autoridad->direcciones = [] { return std::vector<std::string>{}; };
    servidor = std::make_unique<web::ServidorHTTP>(
        [](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
          co_await r.enviar(web::texto(p, http::status::ok, p.segura ? "segura\n" : "simple\n"));
        },
        a);
    servidor->usarTLS(https::configTLS(autoridad));
    asio::co_spawn(io, servidor->servir(aceptador), [](std::exception_ptr, boost::system::error_code) {});
    hilo = std::thread([this] { io.run(); });
  }
  ~PuertoTLS() {
    auto fin = asio::co_spawn(io, servidor->cerrar(1s), asio::use_future);
    fin.wait();
    io.stop();
    hilo.join();
  }
};

}  // namespace

TEST(TLS, ElMismoPuertoHablaHTTPYHTTPS) {
  // Also with every new connection parked until its first bytes (as with many open): a TLS
  // client's hello then starts in the parked connection's few bytes and goes on in the socket.
  for (bool aparcadas : {false, true}) {
    SCOPED_TRACE(aparcadas ? "aparcadas" : "con su tarea");
    web::AjustesHTTP a;
    if (aparcadas) a.aparcarDesde = 0;
    PuertoTLS f(a);
    const auto& donde = f.donde;
    auto& autoridad = f.autoridad;
    {
      asio::io_context c;
      tcp::socket s(c);
      s.connect(donde);
      auto r = pedir(s);
      EXPECT_EQ(r.result_int(), 200);
      EXPECT_EQ(r.body(), "simple\n");
    }
    for (const char* version : {"1.2", "1.3"}) {
      asio::io_context c;
      asio::ssl::context ctx(asio::ssl::context::tls_client);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), autoridad->Cert.get());
      ctx.set_verify_mode(asio::ssl::verify_peer);
      const int v = std::string(version) == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
      SSL_CTX_set_min_proto_version(ctx.native_handle(), v);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), v);
      asio::ssl::stream<tcp::socket> s(c, ctx);
      // The leaf must name the address dialled.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.native_handle()), "127.0.0.1");
      s.next_layer().connect(donde);
      boost::system::error_code ec;
      s.handshake(asio::ssl::stream_base::client, ec);
      ASSERT_FALSE(ec) << version << ": " << ec.message();
      auto r = pedir(s);
      EXPECT_EQ(r.result_int(), 200) << version;
      EXPECT_EQ(r.body(), "segura\n") << version;
    }
    EXPECT_EQ(f.servidor->aparcadas() >= 3, aparcadas);
  }
}

TEST(TLS, AlTopeDeSuDireccionCadaClienteOyeLoQueHabla) {
  // One address at its cap of connections: a new TLS client gets a TLS alert, never plain text
  // that it would take for a broken handshake; a plain one gets the 503 as before.
  web::AjustesHTTP a;
  a.maxPorCliente = 1;
  a.diagnostico = [](const std::string&) {};
  PuertoTLS f(a);
  const auto& donde = f.donde;
  asio::io_context c;
  tcp::socket ocupa(c);
  ocupa.connect(donde);
  std::this_thread::sleep_for(200ms);  // taken in: the address is at its cap

  for (const char* version : {"1.2", "1.3"}) {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    const int v = std::string(version) == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), v);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), v);
    asio::ssl::stream<tcp::socket> s(c, ctx);
    s.next_layer().connect(donde);
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::client, ec);
    ASSERT_TRUE(ec) << version;
    EXPECT_NE(ec.message().find("alert internal error"), std::string::npos) << version << ": " << ec.message();
  }
  for (bool habla : {true, false}) {  // a plain client that asks at once, and one that says nothing
    tcp::socket s(c);
    s.connect(donde);
    if (habla) asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string r;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(r), ec);
    EXPECT_EQ(r.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << habla << ": " << r;
  }
  ocupa.close();
}
