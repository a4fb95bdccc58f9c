#pragma once
// A TCP socket as the stream under TLS, whose reads and writes that can go at once complete in
// the call. Through Asio, every operation that completes at once is handed to the event loop,
// which polls the system once more before it runs it: a new TLS connection (handshake, answer,
// close) paid for about six of those turns. A read or write that would wait waits for readiness
// and is tried then (one system call, not Asio's second attempt). Completions in the call nest
// on the stack; past a few in a row the next one goes through the event loop, which unwinds it.
// Where the system completes I/O itself (Windows' completion port), every operation is Asio's
// (plataforma::sinEspera).

#include <array>
#include <cstddef>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "plataforma/escucha.hpp"

namespace web {

/// A buffer sequence as an array of pieces for one system call (up to 64; the rest waits for
/// the caller's next one, as in Asio's own calls).
template <class Buffer, class Buffers>
std::size_t enPiezas(const Buffers& b, std::array<Buffer, 64>& piezas) {
  std::size_t n = 0;
  for (auto it = boost::asio::buffer_sequence_begin(b), fin = boost::asio::buffer_sequence_end(b); it != fin && n < piezas.size();
       ++it)
    if (Buffer p(*it); p.size() > 0) piezas[n++] = p;
  return n;
}

namespace detalle_inmediato {
// Completions given in the call and not yet returned from, on this thread.
inline thread_local int anidadas = 0;
constexpr int kMaxAnidadas = 8;

template <bool Leer, class Buffers>
struct Op {
  boost::asio::ip::tcp::socket& s;
  Buffers b;
  bool despertada = false;  // woken by the event loop: its completion already is a turn of it

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    namespace asio = boost::asio;
    if (ec) return self.complete(ec, 0);
    if (plataforma::sinEspera() && (despertada || anidadas < kMaxAnidadas)) {
      std::size_t n = 0;
      if (asio::buffer_size(b) > 0) {
        if constexpr (Leer) {
          std::array<asio::mutable_buffer, 64> piezas;
          n = plataforma::recibirSinEsperar(s, piezas.data(), enPiezas(b, piezas), ec);
        } else {
          std::array<asio::const_buffer, 64> piezas;
          n = plataforma::enviarSinEsperar(s, piezas.data(), enPiezas(b, piezas), ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
          despertada = true;
          s.async_wait(Leer ? asio::socket_base::wait_read : asio::socket_base::wait_write, std::move(self));
          return;
        }
      }
      if (despertada) return self.complete(ec, n);
      ++anidadas;
      self.complete(ec, n);
      --anidadas;
      return;
    }
    if constexpr (Leer) s.async_read_some(b, std::move(self));
    else s.async_write_some(b, std::move(self));
  }

  // The operation went through Asio.
  template <class Self>
  void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
    self.complete(ec, n);
  }
};
}  // namespace detalle_inmediato

class FlujoInmediato {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  explicit FlujoInmediato(socket_type& s) : s_(s) {}

  executor_type get_executor() { return s_.get_executor(); }
  next_layer_type& next_layer() { return s_; }
  lowest_layer_type& lowest_layer() { return s_.lowest_layer(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& b) { return s_.read_some(b); }
  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) { return s_.read_some(b, ec); }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) { return s_.write_some(b); }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) { return s_.write_some(b, ec); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        detalle_inmediato::Op<true, Buffers>{s_, b}, token, s_);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        detalle_inmediato::Op<false, Buffers>{s_, b}, token, s_);
  }

 private:
  socket_type& s_;
};

}  // namespace web
