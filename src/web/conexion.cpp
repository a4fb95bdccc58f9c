#include "web/conexion.hpp"
#include "web/flujos.hpp"

#include <boost/beast/http/error.hpp>

namespace asio = boost::asio;

namespace web {

std::string textoIP(asio::ip::address direccion) {
  if (direccion.is_v6() && direccion.to_v6().is_v4_mapped())
    direccion = asio::ip::make_address_v4(asio::ip::v4_mapped, direccion.to_v6());
  return direccion.to_string();
}

bool seFue(const boost::system::error_code& ec) {
  // A deadline or a stop shows as an aborted read, or a read on the socket the server closed.
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

void ServidorHTTP::Conexion::cerrar(const std::shared_ptr<Conexion>& c, bool soloVencida) {
  asio::post(c->ex, [c, soloVencida] {
    boost::system::error_code ig;
    auto t = c->ahora().time_since_epoch().count();
    if (soloVencida && c->externaVencida(t)) {
      c->limiteExterno.store(kNunca, std::memory_order_relaxed);
      if (auto s = c->externo.lock()) {
        c->externoVencido = true;
        s->close(ig);
      }
    }
    if (soloVencida && !c->vencida(t)) return;
    // The stop's cut ends the handler's own connection too, whatever it waits for there.
    if (!soloVencida) {
      c->limiteExterno.store(kNunca, std::memory_order_relaxed);
      if (auto s = c->externo.lock()) s->close(ig);
    }
    c->sinPlazo();
    c->cortadaPorPlazo = soloVencida;
    if (auto f = c->flujo.lock()) c->cerrarFlujo(f.get());
  });
}

void ServidorHTTP::Conexion::desalojar(const std::shared_ptr<Conexion>& c) {
  asio::post(c->ex, [c] {
    if (c->fase.load(std::memory_order_relaxed) == Fase::trabajo) return;
    c->sinPlazo();
    // A request cut in the middle shows in the access log as one whose client was too slow.
    c->cortadaPorPlazo = true;
    if (auto f = c->flujo.lock()) c->cerrarFlujo(f.get());
  });
}

void ServidorHTTP::Conexion::aparcar(const std::shared_ptr<Conexion>& c) {
  asio::post(c->ex, [c] {
    if (c->fase.load(std::memory_order_relaxed) != Fase::ociosa) return;
    c->aparcarPedido = true;
    // Only a plain socket's connection is ever `aparcable`.
    if (auto f = c->flujo.lock()) {
      boost::system::error_code ig;
      static_cast<asio::ip::tcp::socket*>(f.get())->cancel(ig);
    }
  });
}

void VigiaDeCierre::esperar() {
  s_.async_wait(asio::ip::tcp::socket::wait_read, [yo = shared_from_this()](boost::system::error_code e) {
    if (e || yo->parado_) return;
    char c;
    boost::system::error_code ec, ig;
    yo->s_.non_blocking(true, ig);
    auto n = yo->s_.receive(asio::buffer(&c, 1), asio::ip::tcp::socket::message_peek, ec);
    yo->s_.non_blocking(false, ig);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return yo->esperar();
    if (ec || n == 0) yo->alIrse_();
  });
}

void VigiaDeCierre::parar() {
  if (parado_) return;
  parado_ = true;
#if defined(BOOST_ASIO_HAS_IOCP)
  boost::system::error_code ig;
  s_.cancel(ig);
#endif
}

}  // namespace web
