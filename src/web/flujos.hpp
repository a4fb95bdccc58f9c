#pragma once
// What the server does differently on each kind of stream, in one place: a plain socket (writes
// that go at once, the kernel's file copy, a watch for a client that leaves, a lingering close),
// the same over TLS (a close_notify at the end), and the stream in memory of the tests, which
// does everything a plain socket does, so that the socket's paths run in the unit tests too.
// Inside the web room only.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "plataforma/archivos.hpp"
#include "plataforma/escucha.hpp"
#include "web/flujo_inmediato.hpp"
#include "web/flujo_memoria.hpp"

namespace web {

// Watches a waiting request's client: a wake-up whose next byte is the end of the stream means
// it went away; nothing there means the readiness was stale (left from the request already
// read), so it waits on; data means a next request, and the client stays.
class VigiaDeCierre : public std::enable_shared_from_this<VigiaDeCierre> {
 public:
  VigiaDeCierre(boost::asio::ip::tcp::socket& s, std::function<void()> alIrse) : s_(s), alIrse_(std::move(alIrse)) {}
  void esperar();
  // With a poller the wait is left to end by itself, at the client's next request or its
  // leaving (the connection's next read queues behind it): cancelled, it would cost a completion
  // and a turn of the event loop per request. Windows' waits sit in a select() of their own,
  // which is kept small: there nothing else waits on the socket while its request is being
  // handled, so cancelling its operations only ends this watch.
  void parar();

 private:
  boost::asio::ip::tcp::socket& s_;
  std::function<void()> alIrse_;
  bool parado_ = false;
};

/// The operations that differ by stream. `escribirYa`: a write that goes at once or not at all
/// (false: this stream has none, write through Asio). `copiarArchivo`: the kernel's copy of a
/// file, after `prepararCopia` (false from `copiaArchivos`: none). `esperar`: until the stream can be read or written.
/// `vigilarCierre`: calls back when the client leaves. `cerrarSinPrisa`: whether a lingering
/// close applies (shut the sending side, read and drop what still comes). `tls`: a close_notify
/// ends the connection.
template <class Flujo>
struct Rasgos;

template <>
struct Rasgos<boost::asio::ip::tcp::socket> {
  using Socket = boost::asio::ip::tcp::socket;
  static constexpr bool tls = false;
  static constexpr bool cerrarSinPrisa = true;
  static bool escribeYa() { return plataforma::sinEspera(); }
  template <class Buffers>
  static std::size_t escribirYa(Socket& s, const Buffers& b, boost::system::error_code& ec, bool mas = false) {
    std::array<boost::asio::const_buffer, 64> piezas;
    return plataforma::enviarSinEsperar(s, piezas.data(), enPiezas(b, piezas), ec, mas);
  }
  static bool copiaArchivos() { return plataforma::ArchivoLeido::puedeEnviar(); }
  static void prepararCopia(Socket& s) {
    // Asio knows whether it made the socket non-blocking already (any wait of its own does):
    // asked again, it would make the system call at every answer.
    if (s.native_non_blocking()) return;
    boost::system::error_code ig;
    s.native_non_blocking(true, ig);
  }
  static comun::Resultado<std::size_t> copiarArchivo(Socket& s, const plataforma::ArchivoLeido& a, std::uint64_t desde,
                                                     std::size_t n, bool& lleno) {
    return a.enviarA(static_cast<std::intptr_t>(s.native_handle()), desde, n, lleno);
  }
  template <class Token>
  static auto esperar(Socket& s, bool escritura, Token&& t) {
    return s.async_wait(escritura ? Socket::wait_write : Socket::wait_read, std::forward<Token>(t));
  }
  static std::function<void()> vigilarCierre(Socket& s, std::function<void()> alIrse) {
    auto vigia = std::make_shared<VigiaDeCierre>(s, std::move(alIrse));
    vigia->esperar();
    return [vigia] { vigia->parar(); };
  }
  static void cerrarEnvio(Socket& s) {
    boost::system::error_code ig;
    s.shutdown(Socket::shutdown_send, ig);
  }
};

template <>
struct Rasgos<boost::asio::ssl::stream<FlujoInmediato>> {
  using Tls = boost::asio::ssl::stream<FlujoInmediato>;
  static constexpr bool tls = true;
  static constexpr bool cerrarSinPrisa = false;
  static bool escribeYa() { return false; }
  template <class Buffers>
  static std::size_t escribirYa(Tls&, const Buffers&, boost::system::error_code& ec, bool = false) {
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  static bool copiaArchivos() { return false; }
  static void prepararCopia(Tls&) {}
  static comun::Resultado<std::size_t> copiarArchivo(Tls&, const plataforma::ArchivoLeido&, std::uint64_t, std::size_t, bool&) {
    return comun::falla("sin copia del sistema");
  }
  template <class Token>
  static auto esperar(Tls& s, bool escritura, Token&& t) {
    return Rasgos<boost::asio::ip::tcp::socket>::esperar(boost::beast::get_lowest_layer(s), escritura, std::forward<Token>(t));
  }
  static std::function<void()> vigilarCierre(Tls& s, std::function<void()> alIrse) {
    return Rasgos<boost::asio::ip::tcp::socket>::vigilarCierre(boost::beast::get_lowest_layer(s), std::move(alIrse));
  }
  static void cerrarEnvio(Tls&) {}
};

template <>
struct Rasgos<FlujoEnMemoria> {
  static constexpr bool tls = false;
  static constexpr bool cerrarSinPrisa = true;
  static bool escribeYa() { return true; }
  template <class Buffers>
  static std::size_t escribirYa(FlujoEnMemoria& f, const Buffers& b, boost::system::error_code& ec, bool = false) {
    return f.escribirYa(b, ec);
  }
  static bool copiaArchivos() { return true; }
  static void prepararCopia(FlujoEnMemoria&) {}
  static comun::Resultado<std::size_t> copiarArchivo(FlujoEnMemoria& f, const plataforma::ArchivoLeido& a, std::uint64_t desde,
                                                     std::size_t n, bool& lleno) {
    return f.copiarArchivo(a, desde, n, lleno);
  }
  template <class Token>
  static auto esperar(FlujoEnMemoria& f, bool escritura, Token&& t) {
    return f.async_esperar(escritura, std::forward<Token>(t));
  }
  static std::function<void()> vigilarCierre(FlujoEnMemoria& f, std::function<void()> alIrse) {
    return f.vigilarFin(std::move(alIrse));
  }
  static void cerrarEnvio(FlujoEnMemoria& f) { f.cerrarEnvio(); }
};

}  // namespace web
