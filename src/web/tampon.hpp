#pragma once
// An answer between its producer (PHP) and a slow client: in memory up to a bound, then in a
// temporary file, in order. Inside the web room only.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/file.hpp>

#include "web/grupo_php.hpp"

namespace web {

// PHP's answer between the worker and a slow client: in memory up to a bound, then in a
// temporary file, in order. Used on the connection's executor only, by the task that reads PHP
// (which never waits for the client) and the one that writes to the client.
class Tampon {
 public:
  Tampon(boost::asio::any_io_executor ex, const AjustesPHP& a) : a_(a), aviso_(ex), hueco_(ex) {}
  ~Tampon() {
    if (a_.memoria) a_.memoria->devolver(enMemoria_);
  }

  /// Keeps `datos` for the client; waits only when no memory and no disk space is left.
  boost::asio::awaitable<bool> guardar(std::string datos) {
    while (!datos.empty() && !clienteSeFue) {
      bool cabeEnMemoria = !archivo_ && enMemoria_ + datos.size() <= a_.enMemoria &&
                           (!a_.memoria || a_.memoria->tomar(datos.size()));
      if (cabeEnMemoria) {
        enMemoria_ += datos.size();
        piezas_.push_back(std::move(datos));
        despertarEscritor();
        co_return true;
      }
      if (co_await alArchivo(datos)) {
        despertarEscritor();
        co_return true;
      }
      // Neither memory nor disk has room. Only bytes still kept for the client can make some
      // (the file starts over once it has read them all); with none, waiting would never end.
      if (vacio()) co_return false;
      hueco_.expires_at(boost::asio::steady_timer::time_point::max());
      co_await hueco_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return true;
  }

  /// The next bytes for the client, in order; nothing when none is kept now.
  std::optional<std::string> tomar() {
    if (!piezas_.empty()) {
      std::string p = std::move(piezas_.front());
      piezas_.pop_front();
      enMemoria_ -= p.size();
      if (a_.memoria) a_.memoria->devolver(p.size());
      hueco_.cancel();
      return p;
    }
    if (archivo_ && leido_ < escrito_) {
      std::string p(static_cast<std::size_t>(std::min<std::uint64_t>(escrito_ - leido_, 64 * 1024)), '\0');
      boost::system::error_code ec;
      archivo_->seek(leido_, ec);
      std::size_t n = ec ? 0 : archivo_->read(p.data(), p.size(), ec);
      if (ec || n == 0) {
        perdido = true;
        return std::nullopt;
      }
      p.resize(n);
      leido_ += n;
      if (leido_ == escrito_) {
        // All of it went out: the file starts over, and its space comes back.
        leido_ = escrito_ = 0;
        archivo_->seek(0, ec);
        hueco_.cancel();
      }
      return p;
    }
    return std::nullopt;
  }

  bool vacio() const { return piezas_.empty() && (!archivo_ || leido_ == escrito_); }

  /// The writer waits for more (or for the end).
  boost::asio::awaitable<void> esperar() {
    aviso_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await aviso_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void despertarEscritor() { aviso_.cancel(); }
  void despertarLector() { hueco_.cancel(); }

  bool fin = false;          ///< PHP ended its answer
  bool roto = false;         ///< PHP's side failed before the end
  bool clienteSeFue = false; ///< the client's connection broke: what comes is dropped
  bool perdido = false;      ///< the file could not be read back

 private:
  // Appends to the file, made on first need; false when it cannot take them.
  boost::asio::awaitable<bool> alArchivo(const std::string& datos) {
    if (!archivo_) {
      cuerpo_ = std::make_shared<CuerpoEnArchivo>(a_.temporales);
      cuerpo_->cupo = a_.disco;
      archivo_.emplace();
      boost::system::error_code ec;
      archivo_->open(cuerpo_->ruta.c_str(), boost::beast::file_mode::write, ec);
      if (ec) {
        archivo_.reset();
        cuerpo_.reset();
        co_return false;
      }
    }
    // The disk space follows the file's length: taken as it grows beyond what was taken.
    std::uint64_t nuevo = escrito_ + datos.size();
    if (nuevo > cuerpo_->tomado) {
      if (cuerpo_->cupo && !cuerpo_->cupo->tomar(nuevo - cuerpo_->tomado)) co_return false;
      cuerpo_->tomado = nuevo;
    }
    boost::system::error_code ec;
    archivo_->seek(escrito_, ec);
    std::size_t n = ec ? 0 : archivo_->write(datos.data(), datos.size(), ec);
    if (ec || n != datos.size()) co_return false;
    escrito_ += n;
    co_return true;
  }

  const AjustesPHP& a_;
  boost::asio::steady_timer aviso_;  // wakes the writer
  boost::asio::steady_timer hueco_;  // wakes the reader waiting for room
  std::deque<std::string> piezas_;
  std::size_t enMemoria_ = 0;
  std::shared_ptr<CuerpoEnArchivo> cuerpo_;     // the file's name and its disk space
  std::optional<boost::beast::file> archivo_;   // closed before the file goes
  std::uint64_t escrito_ = 0, leido_ = 0;
};

}  // namespace web
