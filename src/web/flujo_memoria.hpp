#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include "plataforma/archivos.hpp"

namespace web {

/// One end of a connection held in memory, for driving the connection code without sockets:
/// what the other side (a test) hands in is read here, and what is written here waits until
/// that side takes it. Any read or write can be made to fail at the n-th operation, and writes
/// stop once a given number of bytes waits untaken (a client that no longer reads). Operations
/// complete through the executor, never inside the call, as a socket's do; one thread only.
/// Besides a stream's reads and writes it does what the server asks of a plain socket: writes
/// that go at once or not at all, a file copied to it, waiting until it can be read or written,
/// closing the sending side, and noticing that the other side has gone.
class FlujoEnMemoria {
 public:
  using executor_type = boost::asio::any_io_executor;
  using error_code = boost::system::error_code;

  explicit FlujoEnMemoria(executor_type ex) : ex_(std::move(ex)) {}
  FlujoEnMemoria(const FlujoEnMemoria&) = delete;
  FlujoEnMemoria& operator=(const FlujoEnMemoria&) = delete;

  executor_type get_executor() const { return ex_; }

  // ---- the other side's
  /// Bytes for the connection to read.
  void entregar(std::string_view bytes) {
    entrada_.append(bytes);
    vigia_.reset();  // a client that sends more stays
    despertar(lectura_);
  }
  /// The other side ends its stream: a read with nothing left gets the end of the stream.
  void terminarEntrada() {
    finEntrada_ = true;
    despertar(lectura_);
    if (vigia_ && entrada_.empty()) std::exchange(vigia_, nullptr)->operator()();
  }
  /// What the connection wrote and nobody took yet; taking it makes room for more.
  std::string tomar() {
    std::string r = std::move(salida_);
    salida_.clear();
    despertar(escritura_);
    return r;
  }
  /// The n-th read or write from now (1 the next one) fails with `e`, and so does every later one
  /// (a connection that broke stays broken). 0: none fails.
  void fallarEn(std::size_t n, error_code e = boost::asio::error::connection_reset) {
    fallarEn_ = n ? operaciones_ + n : 0;
    fallo_ = e;
  }
  /// Bytes written and not yet taken, at most: a write waits for room beyond them.
  void capacidad(std::size_t bytes) {
    capacidad_ = bytes;
    despertar(escritura_);
  }
  /// Reads and writes started so far.
  std::size_t operaciones() const { return operaciones_; }
  /// Whether the connection closed its end.
  bool cerrado() const { return cerrado_; }
  /// Whether the connection closed its sending side only (before a lingering close).
  bool envioCerrado() const { return envioCerrado_; }

  // ---- the connection's
  bool is_open() const { return !cerrado_; }
  void close(error_code& ec) {
    ec = {};
    cerrado_ = true;
    despertar(lectura_);
    despertar(escritura_);
  }
  void close() {
    error_code ig;
    close(ig);
  }

  /// A write that goes at once or not at all, as a socket's without waiting: what fits now,
  /// `would_block` when nothing does. Counts as an operation.
  template <class Buffers>
  std::size_t escribirYa(const Buffers& bufs, error_code& ec) {
    ec = {};
    const bool falla = cuenta();
    if (cerrado_ || envioCerrado_) {
      ec = boost::asio::error::bad_descriptor;
      return 0;
    }
    if (falla) {
      ec = fallo_;
      return 0;
    }
    return copiarSalida(bufs, ec);
  }

  /// Part of a file copied in, as the system's copy to a socket: what fits now (`lleno` when
  /// nothing does); 0 when the file has nothing there.
  comun::Resultado<std::size_t> copiarArchivo(const plataforma::ArchivoLeido& a, std::uint64_t desde, std::size_t n, bool& lleno) {
    lleno = false;
    if (cuenta() || cerrado_) return comun::falla("el otro lado cerró");
    const std::size_t lugar = capacidad_ > salida_.size() ? capacidad_ - salida_.size() : 0;
    if (lugar == 0) {
      lleno = true;
      return std::size_t{0};
    }
    std::string trozo(std::min(n, lugar), '\0');
    auto leidos = a.leer(desde, trozo.data(), trozo.size());
    if (!leidos) return leidos;
    salida_.append(trozo.data(), *leidos);
    return *leidos;
  }

  /// Waits until a read (`escritura` false) or a write would go: as a socket's `async_wait`.
  template <class Token>
  auto async_esperar(bool escritura, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this, escritura](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          operar(boost::asio::const_buffer{}, [h](error_code ec, std::size_t) { std::move (*h)(ec); },
                 escritura ? &FlujoEnMemoria::escritura_ : &FlujoEnMemoria::lectura_,
                 [this, escritura](const boost::asio::const_buffer&, error_code&, std::size_t&) {
                   if (escritura) return capacidad_ > salida_.size() || envioCerrado_;
                   return !entrada_.empty() || finEntrada_;
                 });
        },
        token);
  }

  /// Closes the sending side: the other side reads the end of the stream, this side still reads.
  void cerrarEnvio() {
    envioCerrado_ = true;
    despertar(escritura_);
  }

  /// Calls `alIrse` once the other side ends its stream with nothing unread before the end (a
  /// client that sends more stays). Returns what stops the watch.
  std::function<void()> vigilarFin(std::function<void()> alIrse) {
    auto vigia = std::make_shared<std::function<void()>>(std::move(alIrse));
    if (finEntrada_ && entrada_.empty()) {
      (*vigia)();
      return [] {};
    }
    vigia_ = vigia;
    return [this, w = std::weak_ptr(vigia)] {
      if (vigia_ == w.lock()) vigia_.reset();
    };
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return operar(b, std::forward<Token>(token), &FlujoEnMemoria::lectura_,
                  [this](const Buffers& bufs, error_code& ec, std::size_t& n) {
                    if (boost::asio::buffer_size(bufs) == 0) return true;
                    if (!entrada_.empty()) {
                      n = boost::asio::buffer_copy(bufs, boost::asio::buffer(entrada_));
                      entrada_.erase(0, n);
                      return true;
                    }
                    if (!finEntrada_) return false;
                    ec = boost::asio::error::eof;
                    return true;
                  });
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return operar(b, std::forward<Token>(token), &FlujoEnMemoria::escritura_,
                  [this](const Buffers& bufs, error_code& ec, std::size_t& n) {
                    if (boost::asio::buffer_size(bufs) == 0) return true;
                    if (envioCerrado_) {
                      ec = boost::asio::error::broken_pipe;
                      return true;
                    }
                    n = copiarSalida(bufs, ec);
                    if (ec == boost::asio::error::would_block) {
                      ec = {};
                      return false;
                    }
                    return true;
                  });
  }

 private:
  using Intento = std::shared_ptr<std::function<bool()>>;

  // One read or write: `paso` does it when it can (false: not yet), tried now and again
  // whenever something changes; a closed stream or a failure due at this operation ends it.
  template <class Buffers, class Token, class Paso>
  auto operar(const Buffers& b, Token&& token, Intento FlujoEnMemoria::*pendiente, Paso paso) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, pendiente, paso](auto handler, const Buffers& bufs) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          const bool falla = cuenta();
          if (cerrado_ && !falla) return completar(std::move(*h), boost::asio::error::bad_descriptor, 0);
          auto intento = std::make_shared<std::function<bool()>>();
          *intento = [this, h, bufs, falla, paso]() -> bool {
            error_code ec;
            std::size_t n = 0;
            if (cerrado_) ec = boost::asio::error::operation_aborted;
            else if (falla) ec = fallo_;
            else if (!paso(bufs, ec, n)) return false;
            completar(std::move(*h), ec, n);
            return true;
          };
          if (!(*intento)()) this->*pendiente = intento;
        },
        token, b);
  }

  // What fits of `bufs` in the room left; `would_block` when none does.
  template <class Buffers>
  std::size_t copiarSalida(const Buffers& bufs, error_code& ec) {
    const std::size_t quiere = boost::asio::buffer_size(bufs);
    if (quiere == 0) return 0;
    const std::size_t lugar = capacidad_ > salida_.size() ? capacidad_ - salida_.size() : 0;
    if (lugar == 0) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    const std::size_t n = std::min(quiere, lugar);
    const auto antes = salida_.size();
    salida_.resize(antes + n);
    boost::asio::buffer_copy(boost::asio::buffer(salida_.data() + antes, n), bufs);
    return n;
  }

  bool cuenta() {
    ++operaciones_;
    return fallarEn_ && operaciones_ >= fallarEn_;
  }

  void despertar(Intento& pendiente) {
    if (pendiente && (*pendiente)()) pendiente.reset();
  }

  template <class Handler>
  void completar(Handler&& h, error_code ec, std::size_t n) {
    boost::asio::post(ex_, [h = std::forward<Handler>(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
  std::string entrada_, salida_;
  bool finEntrada_ = false;
  bool cerrado_ = false;
  bool envioCerrado_ = false;
  std::shared_ptr<std::function<void()>> vigia_;
  std::size_t capacidad_ = std::numeric_limits<std::size_t>::max();
  std::size_t operaciones_ = 0;
  std::size_t fallarEn_ = 0;
  error_code fallo_;
  Intento lectura_, escritura_;
};

}  // namespace web
