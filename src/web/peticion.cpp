/*
 * Checks and splits the raw parts of a request, and manages the disk side of a stored body. The
 * session validates the Host value first, then splits the target and decodes the raw path from
 * that split; a failure at any step refuses the request. For a body on disk, one object holds the
 * file's name and the bytes reserved from a shared quota, and gives both up when it is destroyed.
 */
#include "web/peticion.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>

#include <boost/asio/ip/address_v6.hpp>

#include <fmt/format.h>

#include "comun/rutas_fs.hpp"
#include "plataforma/sistema.hpp"

namespace web {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decodificar(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "%4" i + 2 is already past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The result is not scanned again, so "%2541" becomes
      // "%41" and stays so.
      c = static_cast<char>(a * 16 + b);
      i += 2;
    }
    // Tested after decoding, so a raw byte and its escaped form are refused alike.
    if (c == '\0' || c == '\r' || c == '\n') return std::nullopt;
    r += c;
  }
  return r;
}

bool hostValido(std::string_view h) {
  std::string_view nombre = h, puerto;
  if (h.starts_with('[')) {
    auto cierra = h.find(']');
    if (cierra == std::string_view::npos) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(std::string(h.substr(1, cierra - 1)), ec);
    if (ec) return false;
    // The address is already checked; an empty name makes the loop below pass. "[::1]:80" leaves
    // ":80" as the port.
    nombre = {};
    puerto = h.substr(cierra + 1);
    if (!puerto.empty() && !puerto.starts_with(':')) return false;
  } else if (auto dos = h.find(':'); dos != std::string_view::npos) {
    nombre = h.substr(0, dos);
    puerto = h.substr(dos);
  }
  if (!puerto.empty()) puerto.remove_prefix(1);
  if (puerto.size() > 5 || !std::all_of(puerto.begin(), puerto.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // A reg-name (RFC 3986 §3.2.2), which an IPv4 address is too: unreserved characters,
  // escapes and sub-delimiters.
  for (std::size_t i = 0; i < nombre.size(); ++i) {
    const auto c = static_cast<unsigned char>(nombre[i]);
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < nombre.size() && hex(nombre[i + 1]) >= 0 && hex(nombre[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool partirDestino(std::string_view t, Peticion& p) {
  if (t == "*") {
    p.rutaCruda = "*";
    return true;
  }
  for (std::string_view esquema : {"http://", "https://"}) {
    // The length test keeps std::equal from reading past the target; only the target's letters are
    // lowered, as the schemes already are.
    if (t.size() > esquema.size() && std::equal(esquema.begin(), esquema.end(), t.begin(),
                                                [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      // Drops "://": 8 - 3 keeps "https".
      p.esquema = std::string(esquema.substr(0, esquema.size() - 3));
      t.remove_prefix(esquema.size());
      auto barra = t.find_first_of("/?");
      t = barra == std::string_view::npos ? std::string_view("/") : t.substr(barra);
      if (t[0] == '?') {
        p.rutaCruda = "/";
        p.consulta = std::string(t.substr(1));
        return true;
      }
      break;
    }
  }
  if (t.empty() || t[0] != '/') return false;
  auto q = t.find('?');
  // Without a query q is npos and substr takes everything; "/a?b?c" splits at the first mark into
  // "/a" and "b?c".
  p.rutaCruda = std::string(t.substr(0, q));
  if (q != std::string_view::npos) p.consulta = std::string(t.substr(q + 1));
  return true;
}

// Only picks the name: the file appears when the session opens it. The counter keeps names
// distinct within the process.
CuerpoEnArchivo::CuerpoEnArchivo(const std::string& carpeta) {
  std::error_code ec;
  std::filesystem::path donde = carpeta.empty() ? std::filesystem::temp_directory_path(ec) : comun::rutaFS(carpeta);
  unsigned char azar[12];
  if (!plataforma::bytesAlAzar(azar, sizeof azar)) std::fill(std::begin(azar), std::end(azar), 0);
  std::string nombre = "cuerpo-";
  for (unsigned char b : azar) nombre += fmt::format("{:02x}", b);
  static std::atomic<std::uint64_t> cuenta{0};
  nombre += "-" + std::to_string(++cuenta);
  ruta = comun::textoRuta(donde / nombre);
}

// Removing through an error code keeps the destructor from throwing. `tomado` must hold only what
// `tomar` granted.
CuerpoEnArchivo::~CuerpoEnArchivo() {
  std::error_code ec;
  std::filesystem::remove(comun::rutaFS(ruta), ec);
  if (cupo) cupo->devolver(tomado);
}

bool Cupo::tomar(std::uint64_t n) {
  auto actual = usado_.load();
  do {
    // Testing n first keeps maximo_ - n from wrapping. With a maximum of 100 and 70 used, 40 is
    // refused because 70 > 60.
    if (n > maximo_ || actual > maximo_ - n) return false;
  } while (!usado_.compare_exchange_weak(actual, actual + n));
  return true;
}

void Cupo::devolver(std::uint64_t n) { usado_.fetch_sub(n); }

}  // namespace web
