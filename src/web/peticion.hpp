#pragma once
// What the session needs to take a request in: its target split and decoded, and a body's file
// on disk. Inside the web room only.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/file_body.hpp>

#include "plataforma/llamadas.hpp"
#include "web/http.hpp"

namespace web {

/// The path percent-decoded; nothing when an escape is malformed or the result holds NUL, CR or LF.
std::optional<std::string> decodificar(std::string_view s);

/// Whether a Host value is a host with an optional port (RFC 9110 §7.2): a name, an IPv4
/// address or a bracketed IPv6 one. An empty value is one too (a target with no authority).
bool hostValido(std::string_view h);

/// Splits the request target into scheme, raw path and query; false for a form HTTP does not have.
bool partirDestino(std::string_view t, Peticion& p);

// A request body's file that remembers its last write error: the parser reports it like any
// other, and only this tells a full disk from a client's fault.
class ArchivoDeCuerpo {
 public:
  boost::system::error_code fallo;
  bool is_open() const { return f_.is_open(); }
  void close(boost::system::error_code& ec) { f_.close(ec); }
  void open(const char* ruta, boost::beast::file_mode modo, boost::system::error_code& ec) {
    if (int e = plataforma::fallaDe(plataforma::Llamada::crearTemporal)) ec = boost::system::error_code(e, boost::system::generic_category());
    else f_.open(ruta, modo, ec);
    if (ec) fallo = ec;
  }
  // Not const: the Windows file's are not.
  std::uint64_t size(boost::system::error_code& ec) { return f_.size(ec); }
  std::uint64_t pos(boost::system::error_code& ec) { return f_.pos(ec); }
  void seek(std::uint64_t o, boost::system::error_code& ec) { f_.seek(o, ec); }
  std::size_t read(void* b, std::size_t n, boost::system::error_code& ec) { return f_.read(b, n, ec); }
  std::size_t write(const void* b, std::size_t n, boost::system::error_code& ec) {
    if (int e = plataforma::fallaDe(plataforma::Llamada::escribir)) {
      fallo = ec = boost::system::error_code(e, boost::system::generic_category());
      return 0;
    }
    auto r = f_.write(b, n, ec);
    if (ec) fallo = ec;
    return r;
  }

 private:
  boost::beast::file f_;
};
using CuerpoEnDisco = http::basic_file_body<ArchivoDeCuerpo>;

}  // namespace web
