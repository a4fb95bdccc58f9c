#pragma once
// The tests' own HTTP client: one request to a server on this computer, its answer read whole.

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace apoyo {

/// `metodo destino` to 127.0.0.1:`puerto` with Host "localhost" and Accept JSON (and a JSON
/// body when one is given); throws when the connection or the answer fails.
inline boost::beast::http::response<boost::beast::http::string_body> pedir(int puerto, boost::beast::http::verb metodo,
                                                                            const std::string& destino,
                                                                            const std::string& cuerpo = "") {
  namespace http = boost::beast::http;
  boost::asio::io_context c;
  boost::beast::tcp_stream s(c);
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)));
  http::request<http::string_body> req{metodo, destino, 11};
  req.set(http::field::host, "localhost");
  req.set(http::field::accept, "application/json");
  if (!cuerpo.empty()) req.set(http::field::content_type, "application/json");
  req.body() = cuerpo;
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer b;
  http::response<http::string_body> r;
  http::read(s, b, r);
  return r;
}

/// Whether something listens on 127.0.0.1:`puerto` now.
inline bool escucha(int puerto) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)}, ec);
  return !ec;
}

}  // namespace apoyo
