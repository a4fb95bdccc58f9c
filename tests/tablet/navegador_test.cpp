// The setup page in Debian's headless Chromium, driven over its DevTools pipe: which card each
// kind of device sees, the failure notice of "Comprobar", and the ready card once the root is
// trusted in a fresh browser profile. The page is served plain and over TLS on one port, as the
// server does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "https/autoridad.hpp"
#include "https/tls.hpp"
#include "tablet/paginas.hpp"
#include "apoyo/temporal.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// The tablet pages alone, plain HTTP and TLS on one loopback port.
struct Servidor {
  asio::io_context io;
  tcp::acceptor aceptador{io, {asio::ip::address_v4::loopback(), 0}};
  int puerto = aceptador.local_endpoint().port();
  std::unique_ptr<web::ServidorHTTP> http;
  std::thread hilo;

  explicit Servidor(std::shared_ptr<https::AutoridadLocal> autoridad) {
    web::Manejador siguiente = [](web::Peticion& p, web::Respuesta& r) -> asio::awaitable<void> {
      co_await r.enviar(web::texto(p, web::http::status::not_found, "no\n"));
    };
    // The computer's only private address here is loopback: the page's secure address is this server.
    http = std::make_unique<web::ServidorHTTP>(tablet::conTablet(siguiente, autoridad, puerto, [] {
      return std::vector<std::string>{"127.0.0.1"};
    }));
    http->usarTLS(https::configTLS(autoridad));
    asio::co_spawn(io, http->servir(aceptador), [](std::exception_ptr, boost::system::error_code) {});
    hilo = std::thread([this] { io.run(); });
  }
  ~Servidor() {
    auto f = asio::co_spawn(io, http->cerrar(1s), asio::use_future);
    f.wait_for(10s);
    io.stop();
    hilo.join();
  }
};

// One headless Chromium with a profile and a home of its own (the home holds the NSS database
// where Chromium on Linux looks for roots the user trusts). Commands go in on fd 3, answers and
// events come out on fd 4, each message ending with a NUL byte.
class Navegador {
 public:
  explicit Navegador(const fs::path& casa) {
    int entrada[2], salida[2];
    if (::pipe2(entrada, O_CLOEXEC) != 0 || ::pipe2(salida, O_CLOEXEC) != 0) return;
    std::string perfil = "--user-data-dir=" + (casa / "perfil").string();
    std::string home = "HOME=" + casa.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(entrada[0], 3);
      ::dup2(salida[1], 4);
      int nulo = ::open("/dev/null", O_WRONLY);
      ::dup2(nulo, 1);
      ::dup2(nulo, 2);
      ::setenv("HOME", casa.c_str(), 1);
      const char* args[] = {kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--disable-dev-shm-usage", "--remote-debugging-pipe", perfil.c_str(), "about:blank", nullptr};
      ::execv(kChromium, const_cast<char**>(args));
      ::_exit(127);
    }
    ::close(entrada[0]);
    ::close(salida[1]);
    escribir_ = entrada[1];
    leer_ = salida[0];
  }
  ~Navegador() {
    if (escribir_ >= 0) ::close(escribir_);
    if (leer_ >= 0) ::close(leer_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends a command (to a page's session when `sesion` is given) and returns its result.
  json mandar(const std::string& metodo, json params = json::object(), const std::string& sesion = "") {
    json m = {{"id", ++id_}, {"method", metodo}, {"params", std::move(params)}};
    if (!sesion.empty()) m["sessionId"] = sesion;
    std::string texto = m.dump();
    texto.push_back('\0');
    if (::write(escribir_, texto.data(), texto.size()) != static_cast<ssize_t>(texto.size())) return {{"error", "write"}};
    auto hasta = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < hasta) {
      auto fin = pendiente_.find('\0');
      if (fin == std::string::npos) {
        pollfd p{leer_, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[65536];
        auto n = ::read(leer_, buf, sizeof buf);
        if (n <= 0) return {{"error", "Chromium se cerró"}};
        pendiente_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      json r = json::parse(pendiente_.substr(0, fin), nullptr, false);
      pendiente_.erase(0, fin + 1);
      if (r.is_object() && r.value("id", -1) == id_) return r.contains("result") ? r["result"] : json{{"error", r.value("error", json())}};
    }
    return {{"error", "sin respuesta de Chromium"}};
  }

  // A new tab with a session of its own.
  std::string pestana() {
    auto t = mandar("Target.createTarget", {{"url", "about:blank"}});
    auto s = mandar("Target.attachToTarget", {{"targetId", t.value("targetId", "")}, {"flatten", true}});
    return s.value("sessionId", "");
  }

  // Evaluates an expression in the tab (awaiting a promise) and returns its value as text.
  std::string evaluar(const std::string& sesion, const std::string& expresion) {
    auto r = mandar("Runtime.evaluate", {{"expression", expresion}, {"returnByValue", true}, {"awaitPromise", true}}, sesion);
    if (!r.contains("result") || !r["result"].contains("value")) return "sin valor: " + r.dump();
    const auto& v = r["result"]["value"];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  // Repeats the expression until it gives `esperado` (or 15 s pass); its last value.
  std::string esperar(const std::string& sesion, const std::string& expresion, const std::string& esperado) {
    std::string v;
    for (int i = 0; i < 150; ++i) {
      v = evaluar(sesion, expresion);
      if (v == esperado) break;
      std::this_thread::sleep_for(100ms);
    }
    return v;
  }

  bool vivo() const { return pid_ > 0 && escribir_ >= 0; }

 private:
  pid_t pid_ = -1;
  int escribir_ = -1, leer_ = -1;
  int id_ = 0;
  std::string pendiente_;
};

// The parts of the page shown now, by id.
const std::string kVisibles =
    "document.readyState !== 'complete' ? 'cargando' : "
    "['lista','pasos','ios','safari','android','otro','falta'].filter(function (i) {"
    "  var e = document.getElementById(i); return e && !e.hidden && e.offsetParent !== null; }).join(',')";

// Opens the page in a new tab as a device with this identification; the tab's session.
std::string abrir(Navegador& n, const std::string& url, const std::string& ua, const std::string& plataforma = "",
                  int toques = 0) {
  auto s = n.pestana();
  json agente = {{"userAgent", ua}};
  if (!plataforma.empty()) agente["platform"] = plataforma;
  n.mandar("Emulation.setUserAgentOverride", agente, s);
  if (toques > 0) n.mandar("Emulation.setTouchEmulationEnabled", {{"enabled", true}, {"maxTouchPoints", toques}}, s);
  n.mandar("Page.enable", json::object(), s);
  n.mandar("Page.navigate", {{"url", url}}, s);
  return s;
}

const std::string kIPad =
    "Mozilla/5.0 (iPad; CPU OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1";
const std::string kIPadChrome =
    "Mozilla/5.0 (iPad; CPU OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/126.0 Mobile/15E148 Safari/604.1";
const std::string kMac =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15";
const std::string kAndroid =
    "Mozilla/5.0 (Linux; Android 14; SM-X210) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
const std::string kEscritorio =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";

}  // namespace

TEST(Navegador, TarjetaPorDispositivoYComprobarSinConfianza) {
  if (::access(kChromium, X_OK) != 0) GTEST_FAIL() << "falta " << kChromium << " (scripts/preparar.sh lo instala)";
  CarpetaTemporal t;
  auto autoridad = https::cargarAutoridad(t / "tls", "caja-1");
  ASSERT_TRUE(autoridad) << autoridad.error().mensaje();
  Servidor s(std::shared_ptr<https::AutoridadLocal>(std::move(*autoridad)));
  Navegador n(t.fs() / "casa");
  ASSERT_TRUE(n.vivo());
  const std::string pagina = "http://127.0.0.1:" + std::to_string(s.puerto) + "/tablet";

  struct Caso {
    std::string nombre, ua, plataforma;
    int toques;
    std::string visibles;
  } casos[] = {
      {"iPad", kIPad, "", 0, "pasos,ios"},
      {"iPad con Chrome", kIPadChrome, "", 0, "pasos,ios,safari"},
      {"iPad que se presenta como Mac", kMac, "MacIntel", 5, "pasos,ios"},
      {"Mac de escritorio", kMac, "MacIntel", 0, "pasos,otro"},
      {"Android", kAndroid, "", 0, "pasos,android"},
      {"otro", kEscritorio, "", 0, "pasos,otro"},
  };
  for (const auto& c : casos) {
    auto sesion = abrir(n, pagina, c.ua, c.plataforma, c.toques);
    EXPECT_EQ(n.esperar(sesion, kVisibles, c.visibles), c.visibles) << c.nombre;
  }
  // The root is not trusted: the check fails, and "Comprobar" says so.
  auto sesion = abrir(n, pagina, kEscritorio);
  ASSERT_EQ(n.esperar(sesion, kVisibles, "pasos,otro"), "pasos,otro");
  n.evaluar(sesion, "document.getElementById('comprobar').click(), 'ok'");
  EXPECT_EQ(n.esperar(sesion, kVisibles, "pasos,otro,falta"), "pasos,otro,falta");
  EXPECT_EQ(n.evaluar(sesion, "document.getElementById('falta').getAttribute('role')"), "status");
}

TEST(Navegador, ListaConLaRaizDeConfianza) {
  if (::access(kChromium, X_OK) != 0) GTEST_FAIL() << "falta " << kChromium << " (scripts/preparar.sh lo instala)";
  CarpetaTemporal t;
  auto autoridad = https::cargarAutoridad(t / "tls", "caja-1");
  ASSERT_TRUE(autoridad) << autoridad.error().mensaje();
  Servidor s(std::shared_ptr<https::AutoridadLocal>(std::move(*autoridad)));
  // A fresh profile whose NSS database trusts the root, as a tablet does after the steps.
  fs::path nss = t.fs() / "casa" / ".pki" / "nssdb";
  fs::create_directories(nss);
  std::string db = "sql:" + nss.string();
  ASSERT_EQ(std::system(("certutil -N -d " + db + " --empty-password").c_str()), 0);
  ASSERT_EQ(std::system(("certutil -A -d " + db + " -n raiz -t C,, -i " + (t / "tls/autoridad.crt")).c_str()), 0);
  Navegador n(t.fs() / "casa");
  ASSERT_TRUE(n.vivo());
  const std::string puerto = std::to_string(s.puerto);

  auto segura = abrir(n, "https://127.0.0.1:" + puerto + "/tablet", kIPad);
  EXPECT_EQ(n.esperar(segura, kVisibles, "lista"), "lista");
  EXPECT_EQ(n.evaluar(segura, "document.getElementById('abrir').href"), "https://127.0.0.1:" + puerto + "/#/recibir");
  // Over plain HTTP the page finds out through the probe at load.
  auto plana = abrir(n, "http://127.0.0.1:" + puerto + "/tablet", kAndroid);
  EXPECT_EQ(n.esperar(plana, kVisibles, "lista"), "lista");
}
