#pragma once
// The response room: how an answer is written on a connection (whole, streamed, or a file), with
// the deadline of each write, and the answers the server gives itself before any handler ran.
// Inside the web room only.

#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "web/conexion.hpp"
#include "web/flujos.hpp"
#include "web/http.hpp"

namespace web {

/// The Date of every answer (RFC 9110 asks an origin with a clock for it), formatted once a
/// second per thread.
const std::string& fechaHTTP();

/// 1xx, 204 and 304 answers have no body: whatever the handler gives is dropped and no framing
/// header goes out, or a keep-alive client would read those bytes as the start of the next answer.
inline bool sinCuerpo(unsigned estado) { return estado < 200 || estado == 204 || estado == 304; }

/// What a client reads in an answer the server gives before any handler ran.
std::string_view textoDeError(http::status estado);
/// That answer whole, with "Connection: close".
std::string respuestaDeError(http::status estado);

/// An answer before a handler ran (400, 413, 500, 503, 507): the connection is closed after it.
template <class Flujo>
boost::asio::awaitable<void> responderError(Flujo& s, ServidorHTTP::Conexion& c, http::status estado) {
  std::string t = respuestaDeError(estado);
  c.plazo(std::chrono::seconds(5));
  co_await boost::asio::async_write(s, boost::asio::buffer(t), boost::asio::as_tuple(boost::asio::use_awaitable));
}

/// One connection's answers, written on its stream. Every write of an answer has its deadline,
/// started again by each write that moves: a client that reads slowly but reads is never cut
/// short, and one that stops reading is cut off, and whatever it held is let go.
template <class Flujo>
class RespuestaEn final : public Respuesta {
  using Conexion = ServidorHTTP::Conexion;

 public:
  /// `parando`: the server's stop, which makes the answer the connection's last.
  /// `de10`: the request was HTTP/1.0, which has no chunked bodies and keeps a connection
  /// only when the answer says so.
  RespuestaEn(Flujo& f, Conexion& c, RelojFijo::duration escritura, bool keepAlive, bool head, const std::atomic<bool>& parando,
              bool de10 = false)
      : flujo_(f), c_(c), escritura_(escritura), keepAlive_(keepAlive), head_(head), de10_(de10), parando_(parando) {}

  void cerrarAlTerminar() override { keepAlive_ = false; }

  boost::asio::awaitable<bool> enviar(http::response<http::string_body> r) override { co_return co_await entera(r); }

  boost::asio::awaitable<bool> enviarPrestado(http::response_header<> cabecera, std::string_view cuerpo) override {
    http::response<http::span_body<const char>> r(std::move(cabecera));
    r.body() = {cuerpo.data(), cuerpo.size()};
    co_return co_await entera(r);
  }

  boost::asio::awaitable<bool> enviarHecha(std::string_view campos, std::string_view cuerpo) override {
    EnEscritura plazo(c_, escritura_);
    empezada_ = true;
    if (parando_.load(std::memory_order_acquire)) keepAlive_ = false;
    estado_ = 200;
    // The same header as `entera` writes for such an answer, in the same order.
    char largo[24];
    char* fin = std::to_chars(largo, largo + sizeof largo, cuerpo.size()).ptr;
    if (head_) cuerpo = {};
    const std::size_t delCuerpo = cuerpo.size();
    const bool junto = cuerpo.size() <= kJunto;
    std::string texto;
    texto.reserve(128 + campos.size() + (junto ? cuerpo.size() : 0));
    texto.append("HTTP/1.1 200 OK\r\n").append(campos);
    if (!keepAlive_) texto.append("Connection: close\r\n");
    else if (de10_) texto.append("Connection: keep-alive\r\n");
    texto.append("Date: ").append(fechaHTTP()).append("\r\nContent-Length: ").append(largo, fin).append("\r\n\r\n");
    if (junto) {
      texto.append(cuerpo);
      cuerpo = {};
    }
    auto ec = co_await escribirTodo(texto, cuerpo);
    if (ec) roto_ = true;
    else bytes_ += delCuerpo;
    co_return !ec;
  }

  boost::asio::awaitable<bool> empezar(http::response_header<> cabecera) override {
    EnEscritura plazo(c_, escritura_);
    empezada_ = true;
    res_ = std::make_unique<http::response<http::buffer_body>>(std::move(cabecera));
    res_->version(11);
    keepAlive_ = keepAlive_ && !parando_.load(std::memory_order_acquire);
    if (res_->find(http::field::date) == res_->end()) res_->set(http::field::date, fechaHTTP());
    sinCuerpo_ = sinCuerpo(res_->result_int());
    estado_ = res_->result_int();
    const bool sinLargo = res_->find(http::field::content_length) == res_->end() && !head_;
    // To HTTP/1.0 a body of unknown length ends with the connection.
    if (!sinCuerpo_ && sinLargo && de10_) keepAlive_ = false;
    conexion(*res_, keepAlive_);
    if (sinCuerpo_) {
      res_->erase(http::field::content_length);
      res_->erase(http::field::transfer_encoding);
    } else if (sinLargo && !de10_) {
      res_->chunked(true);
    }
    sr_ = std::make_unique<http::response_serializer<http::buffer_body>>(*res_);
    // Through Asio, not at once: a file sent right behind its header went slower at once
    // (a 200 KB asset at 16 connections, about a fifth fewer answers a second).
    auto [ec, n] = co_await http::async_write_header(flujo_, *sr_, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) roto_ = true;
    co_return !ec;
  }

  boost::asio::awaitable<bool> cuerpo(std::string_view datos) override {
    if (roto_) co_return false;
    if (head_ || sinCuerpo_ || datos.empty()) co_return true;
    EnEscritura plazo(c_, escritura_);
    res_->body().data = const_cast<char*>(datos.data());
    res_->body().size = datos.size();
    res_->body().more = true;
    auto ec = co_await escribir(*sr_);
    if (ec) roto_ = true;
    else bytes_ += datos.size();
    co_return !ec;
  }

  boost::asio::awaitable<bool> archivo(const plataforma::ArchivoLeido& a, std::uint64_t desde, std::uint64_t largo) override {
    // With a known length, the system copies the file to the connection where it can.
    if (!Rasgos<Flujo>::copiaArchivos() || roto_ || head_ || !res_ || res_->chunked())
      co_return co_await Respuesta::archivo(a, desde, largo);
    co_return co_await copiar(a, desde, largo);
  }

  boost::asio::awaitable<bool> enviarArchivo(http::response_header<>& cabecera, const plataforma::ArchivoLeido& a,
                                             std::uint64_t desde, std::uint64_t largo) override {
    if (!Rasgos<Flujo>::copiaArchivos() || !Rasgos<Flujo>::escribeYa() || head_ || roto_ || sinCuerpo(cabecera.result_int()) ||
        cabecera.find(http::field::content_length) == cabecera.end())
      co_return co_await Respuesta::enviarArchivo(cabecera, a, desde, largo);
    EnEscritura plazo(c_, escritura_);
    empezada_ = true;
    http::response<http::empty_body> r(std::move(cabecera));
    r.version(11);
    conexion(r, keepAlive_ && r.keep_alive() && !parando_.load(std::memory_order_acquire));
    if (!r.keep_alive()) keepAlive_ = false;
    if (r.find(http::field::date) == r.end()) r.set(http::field::date, fechaHTTP());
    estado_ = r.result_int();
    std::string texto;
    texto.reserve(512);
    enTexto(r, texto);
    Rasgos<Flujo>::prepararCopia(flujo_);
    // The header is held back for the file's first bytes (MSG_MORE): both leave in one segment,
    // as nginx's tcp_nopush has them, and no system call more than the two.
    boost::system::error_code ec;
    std::size_t n = Rasgos<Flujo>::escribirYa(flujo_, boost::asio::buffer(texto), ec, true);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) ec = {};
    if (!ec && n < texto.size()) ec = co_await escribirTodo(std::string_view(texto).substr(n), {});
    if (ec) {
      roto_ = true;
      co_return false;
    }
    co_return co_await copiar(a, desde, largo);
  }

  boost::asio::awaitable<bool> terminar(std::string_view ultimo) override {
    if (roto_) co_return false;
    if (head_ || sinCuerpo_) co_return true;
    EnEscritura plazo(c_, escritura_);
    // The last piece and the body's end go out in one write.
    res_->body().data = ultimo.empty() ? nullptr : const_cast<char*>(ultimo.data());
    res_->body().size = ultimo.size();
    res_->body().more = false;
    auto ec = co_await escribir(*sr_);
    if (ec) roto_ = true;
    else bytes_ += ultimo.size();
    co_return !ec;
  }

  bool empezada() const override { return empezada_; }
  bool soloCabecera() const override { return head_; }
  /// For the access log: the status given (0: none yet) and the body's bytes sent.
  unsigned estado() const { return estado_; }
  std::uint64_t bytes() const { return bytes_; }
  /// Whether the connection may take its next request. An answer without body is whole once its
  /// header is out.
  bool seguir() const { return keepAlive_ && !roto_ && (!res_ || head_ || sinCuerpo_ || sr_->is_done()); }

 private:
  struct EnEscritura {
    Conexion& c;
    EnEscritura(Conexion& c_, RelojFijo::duration d) : c(c_) { c.plazo(d); }
    ~EnEscritura() { c.sinPlazo(); }
  };

  // Whether the connection stays, as the client's version hears it: a 1.0 client keeps it
  // only when told.
  template <class Mensaje>
  void conexion(Mensaje& h, bool mantener) {
    h.keep_alive(mantener);
    if (mantener && de10_) h.set(http::field::connection, "keep-alive");
  }

  // The most of a body that goes in its header's buffer: a TLS record's worth.
  static constexpr std::size_t kJunto = 16 * 1024;

  template <class Cuerpo>
  boost::asio::awaitable<bool> entera(http::response<Cuerpo>& r) {
    EnEscritura plazo(c_, escritura_);
    empezada_ = true;
    r.version(11);
    conexion(r, keepAlive_ && r.keep_alive() && !parando_.load(std::memory_order_acquire));
    if (r.find(http::field::date) == r.end()) r.set(http::field::date, fechaHTTP());
    if (sinCuerpo(r.result_int())) {
      r.body() = typename Cuerpo::value_type{};
      r.erase(http::field::content_length);
      r.erase(http::field::transfer_encoding);
    } else {
      r.prepare_payload();
    }
    if (!r.keep_alive()) keepAlive_ = false;
    // The header is written out here (`enTexto`). A small body goes in the same buffer (up to a
    // TLS record), one write and one record.
    std::string_view cuerpo;
    if (!head_) cuerpo = {r.body().data(), r.body().size()};
    estado_ = r.result_int();
    std::string texto;
    bool junto = cuerpo.size() <= kJunto;
    texto.reserve(512 + (junto ? cuerpo.size() : 0));
    enTexto(r, texto);
    if (junto) {
      texto.append(cuerpo);
      cuerpo = {};
    }
    const std::size_t delCuerpo = head_ ? 0 : r.body().size();
    auto ec = co_await escribirTodo(texto, cuerpo);
    if (ec) roto_ = true;
    else bytes_ += delCuerpo;
    co_return !ec;
  }

  // The system's copy of part of a file to the connection, after its header.
  boost::asio::awaitable<bool> copiar(const plataforma::ArchivoLeido& a, std::uint64_t desde, std::uint64_t largo) {
    Rasgos<Flujo>::prepararCopia(flujo_);
    EnEscritura plazo(c_, escritura_);
    boost::system::error_code ec;
    while (!ec && largo > 0) {
      bool lleno = false;
      auto n = Rasgos<Flujo>::copiarArchivo(flujo_, a, desde, static_cast<std::size_t>(std::min<std::uint64_t>(largo, 1u << 30)),
                                            lleno);
      if (!n) {
        roto_ = true;
        co_return false;
      }
      if (lleno) {
        std::tie(ec) = co_await Rasgos<Flujo>::esperar(flujo_, true, boost::asio::as_tuple(boost::asio::use_awaitable));
        continue;
      }
      if (*n == 0) break;  // the file shrank: the connection ends short
      desde += *n;
      largo -= *n;
      bytes_ += *n;
      c_.plazo(escritura_);  // progress: the deadline starts again
    }
    if (ec || largo > 0) roto_ = true;
    co_return !roto_;
  }

  // A header as the serializer would write it, field by field: its buffer sequence cost more
  // to walk than the rest of a small answer.
  template <class Cabecera>
  static void enTexto(const Cabecera& r, std::string& texto) {
    char estado[8];
    char* fin = std::to_chars(estado, estado + sizeof estado, r.result_int()).ptr;
    texto.append("HTTP/1.1 ").append(estado, fin).append(" ").append(r.reason()).append("\r\n");
    for (const auto& f : r) texto.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
    texto.append("\r\n");
  }

  // Writes what the serializer has (to its end, or until a streamed body needs its next piece).
  template <class Serializador>
  boost::asio::awaitable<boost::system::error_code> escribir(Serializador& sr) {
    boost::system::error_code ec;
    while (!sr.is_done()) {
      std::size_t n = 0;
      if (inmediata(ec, [&](auto& e) { return http::write_some(e, sr, ec); }, n)) {
        if (ec == http::error::need_buffer) co_return boost::system::error_code{};
        if (ec) break;
        c_.plazo(escritura_);
        continue;
      }
      std::tie(ec, n) = co_await http::async_write_some(flujo_, sr, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == http::error::need_buffer) co_return boost::system::error_code{};
      if (ec) break;
      if (n > 0) c_.plazo(escritura_);
    }
    co_return ec;
  }

  // Writes `a` and then `b`, whole, with the same deadlines as `escribir`.
  boost::asio::awaitable<boost::system::error_code> escribirTodo(std::string_view a, std::string_view b) {
    boost::system::error_code ec;
    while (!a.empty() || !b.empty()) {
      std::array<boost::asio::const_buffer, 2> partes{boost::asio::buffer(a.data(), a.size()), boost::asio::buffer(b.data(), b.size())};
      std::size_t n = 0;
      if (!inmediata(ec, [&](auto& e) { return e.write_some(partes, ec); }, n))
        std::tie(ec, n) = co_await flujo_.async_write_some(partes, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      if (n >= a.size()) {
        b.remove_prefix(n - a.size());
        a = {};
      } else {
        a.remove_prefix(n);
      }
      if (n > 0) c_.plazo(escritura_);
    }
    co_return ec;
  }

  // The stream as a synchronous write stream whose writes never wait, for Beast's `write_some`.
  struct Inmediato {
    Flujo& f;
    template <class Buffers>
    std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
      return Rasgos<Flujo>::escribirYa(f, b, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
      boost::system::error_code ec;
      auto n = write_some(b, ec);
      if (ec) throw boost::system::system_error(ec);
      return n;
    }
  };

  // Runs `escribe` on the stream without waiting: what it takes at once goes out in the call,
  // the rest waits for Asio. Through Asio, even a write that goes at once comes back only after
  // another turn of the event loop (a poll of the system per answer). False (and nothing
  // written) when the stream has no such writes, or took nothing now.
  template <class Escribe>
  bool inmediata(boost::system::error_code& ec, Escribe&& escribe, std::size_t& n) {
    if (!Rasgos<Flujo>::escribeYa()) return false;
    Inmediato e{flujo_};
    n = escribe(e);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      if (n == 0) return false;
    }
    return true;
  }

  Flujo& flujo_;
  Conexion& c_;
  RelojFijo::duration escritura_;
  bool keepAlive_;
  bool head_;
  bool de10_;
  const std::atomic<bool>& parando_;
  bool empezada_ = false;
  bool roto_ = false;
  bool sinCuerpo_ = false;
  unsigned estado_ = 0;
  std::uint64_t bytes_ = 0;
  std::unique_ptr<http::response<http::buffer_body>> res_;
  std::unique_ptr<http::response_serializer<http::buffer_body>> sr_;
};

}  // namespace web
