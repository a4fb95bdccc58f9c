/*
 * Feeds text through a single zlib stream and hands each piece of output to the destination
 * callback. Writes and the final close share one loop, empujar, and differ only in the flush mode
 * they pass it. The first error stored stops both.
 */
#include "comun/gzip.hpp"

namespace comun {

Gzip::Gzip(Destino destino) : destino_(std::move(destino)) {
  // 15 is zlib's largest window; adding 16 asks for a gzip header and trailer instead of zlib's
  // own.
  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    error_ = Error("no se pudo preparar la compresión");
  else
    iniciado_ = true;
}

Gzip::~Gzip() {
  if (iniciado_) deflateEnd(&z_);
}

void Gzip::escribir(std::string_view t) {
  ultimo_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (error_ || t.empty()) return;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(t.data()));
  z_.avail_in = static_cast<uInt>(t.size());
  empujar(Z_NO_FLUSH);
}

Resultado<void> Gzip::cerrar() {
  if (!error_) {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    empujar(Z_FINISH);
  }
  if (error_) return tl::unexpected(*error_);
  return {};
}

void Gzip::empujar(int modo) {
  unsigned char buf[65536];
  int r;
  // A full buffer may mean more output is waiting, so it goes round again; finishing also needs
  // Z_STREAM_END.
  do {
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    r = deflate(&z_, modo);
    if (r == Z_STREAM_ERROR) {
      error_ = Error("la compresión falló");
      return;
    }
    std::size_t n = sizeof buf - z_.avail_out;
    if (n > 0) {
      if (auto ok = destino_(std::string_view(reinterpret_cast<char*>(buf), n)); !ok) {
        error_ = ok.error();
        return;
      }
    }
  } while (z_.avail_out == 0 || (modo == Z_FINISH && r != Z_STREAM_END));
}

}  // namespace comun
