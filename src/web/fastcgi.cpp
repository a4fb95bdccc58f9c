/*
 * Builds the bytes a web server sends to a FastCGI application and reads back what it answers, all
 * in memory. A request goes out as `inicio`, then `parametros`, then `entrada` for each piece of
 * the body and once more with an empty piece to end it. Received bytes go into `Lector`, which
 * cuts them into records, and the content of the STDOUT ones is meant for `RespuestaCGI`, which
 * splits header from body. Both readers keep unfinished input between calls, so pieces may be cut
 * anywhere.
 */
#include "web/fastcgi.hpp"

#include <charconv>

#include <fmt/format.h>

#include "comun/texto.hpp"

namespace web::fastcgi {

namespace {

// Writes the 8 header bytes only, numbers high byte first. The padding announced here must equal
// what `registro` appends: 13 bytes of content give 3, 16 give 0.
void cabecera(std::string& out, std::uint8_t tipo, std::uint16_t id, std::size_t largo) {
  std::size_t relleno = (8 - largo % 8) % 8;
  out += static_cast<char>(1);
  out += static_cast<char>(tipo);
  out += static_cast<char>(id >> 8);
  out += static_cast<char>(id & 0xff);
  out += static_cast<char>((largo >> 8) & 0xff);
  out += static_cast<char>(largo & 0xff);
  out += static_cast<char>(relleno);
  out += '\0';
}

void registro(std::string& out, std::uint8_t tipo, std::uint16_t id, std::string_view contenido) {
  cabecera(out, tipo, id, contenido.size());
  out.append(contenido);
  out.append((8 - contenido.size() % 8) % 8, '\0');
}

// A name or value length: one byte below 128, else four with the top bit set as the mark. 300
// becomes 80 00 01 2c in hex.
void largo(std::string& out, std::size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(((n >> 24) & 0x7f) | 0x80);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

// Sends `datos` as records of type `tipo`, each at most kMaxContenido long.
void trozos(std::string& out, std::uint8_t tipo, std::uint16_t id, std::string_view datos) {
  // Empty input writes nothing, so `entrada` writes the empty closing record itself.
  while (!datos.empty()) {
    auto n = std::min(datos.size(), kMaxContenido);
    registro(out, tipo, id, datos.substr(0, n));
    datos.remove_prefix(n);
  }
}

}  // namespace

std::string inicio(std::uint16_t id, bool mantener) {
  std::string out;
  const char cuerpo[8] = {0, 1, mantener ? '\1' : '\0', 0, 0, 0, 0, 0};  // Responder, FCGI_KEEP_CONN
  registro(out, kBeginRequest, id, std::string_view(cuerpo, 8));
  return out;
}

void mantener(std::string& registros, bool si) {
  // Offset 10 is the 8 header bytes plus the 2 of the role; a shorter string holds no whole record
  // and is left alone.
  if (registros.size() >= 16) registros[10] = si ? '\1' : '\0';  // the header, the role, then the flags
}

std::optional<std::string> parametros(std::uint16_t id, const std::vector<std::pair<std::string, std::string>>& pares) {
  // php-cgi reads each PARAMS record on its own: a pair cut between two records makes it drop
  // the whole request. Each record therefore holds whole pairs only.
  std::string out, registroActual, par;
  for (const auto& [n, v] : pares) {
    par.clear();
    largo(par, n.size());
    largo(par, v.size());
    par += n;
    par += v;
    // The length prefixes count too. As a single pair always fits after this check, the flush
    // below never writes an empty record, which would end the parameters early.
    if (par.size() > kMaxContenido) return std::nullopt;
    if (registroActual.size() + par.size() > kMaxContenido) {
      registro(out, kParams, id, registroActual);
      registroActual.clear();
    }
    registroActual += par;
  }
  if (!registroActual.empty()) registro(out, kParams, id, registroActual);
  registro(out, kParams, id, {});
  return out;
}

std::string entrada(std::uint16_t id, std::string_view datos) {
  std::string out;
  if (datos.empty()) registro(out, kStdin, id, {});
  else trozos(out, kStdin, id, datos);
  return out;
}

void Lector::agregar(std::string_view bytes) {
  // Consumed bytes are dropped when nothing is left, or once more than 64 KiB of them pile up, so
  // that the rest isn't moved at every record.
  if (inicio_ > 0 && inicio_ == buf_.size()) {
    buf_.clear();
    inicio_ = 0;
  } else if (inicio_ > 65536) {
    buf_.erase(0, inicio_);
    inicio_ = 0;
  }
  buf_.append(bytes);
}

comun::Resultado<std::optional<Registro>> Lector::siguiente() {
  if (pendientes() < 8) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf_[inicio_ + i]); };
  if (b(0) != 1) return comun::falla(fmt::format("versión de FastCGI desconocida: {}", b(0)));
  std::size_t contenido = (b(4) << 8) | b(5);
  // Padding is skipped with the record: content 300 and padding 4 make 312 bytes. Until all have
  // arrived nothing is consumed, and the next call starts at the same header.
  std::size_t total = 8 + contenido + b(6);
  if (pendientes() < total) return std::nullopt;
  Registro r;
  r.tipo = b(1);
  r.id = static_cast<std::uint16_t>((b(2) << 8) | b(3));
  r.contenido.assign(buf_, inicio_ + 8, contenido);
  inicio_ += total;
  return std::optional<Registro>(std::move(r));
}

comun::Resultado<void> RespuestaCGI::agregar(std::string_view datos, std::string& cuerpo) {
  if (completa_) {
    cuerpo.append(datos);
    return {};
  }
  pendiente_.append(datos);
  enCabecera_ += datos.size();
  std::size_t desde = 0;
  while (!completa_) {
    auto fin = pendiente_.find('\n', desde);
    if (fin == std::string::npos) break;
    std::string_view l(pendiente_.data() + desde, fin - desde);
    // Lines may end in CRLF or a bare LF.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    desde = fin + 1;
    if (l.empty()) {
      completa_ = true;
      break;
    }
    if (auto ok = linea(l); !ok) return ok;
  }
  // Drops the lines already handled; what stays is an unfinished line or, after the empty line,
  // the start of the body.
  pendiente_.erase(0, desde);
  if (completa_) {
    cuerpo.append(pendiente_);
    pendiente_.clear();
  } else if (enCabecera_ > (1u << 20)) {
    return comun::falla("la cabecera de la respuesta de PHP es demasiado grande");
  }
  return {};
}

comun::Resultado<void> RespuestaCGI::linea(std::string_view l) {
  auto dos = l.find(':');
  if (dos == std::string_view::npos || dos == 0) return comun::falla("línea de cabecera mal formada en la respuesta de PHP");
  std::string nombre(comun::recortar(l.substr(0, dos)));
  std::string valor = comun::recortar(l.substr(dos + 1));
  std::string minus = nombre;
  for (auto& ch : minus) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (minus == "status") {
    int codigo = 0;
    // Just the first three characters are read, so "404 Not Found" gives 404; "40" fails because
    // parsing stops short of the third.
    auto [p, ec] = std::from_chars(valor.data(), valor.data() + std::min<std::size_t>(valor.size(), 3), codigo);
    if (ec != std::errc() || p != valor.data() + 3 || codigo < 100 || codigo > 999)
      return comun::falla("estado mal formado en la respuesta de PHP");
    estado_ = codigo;
    conStatus_ = true;
    return {};
  }
  // Order doesn't matter: a later Status overwrites this 302, and an earlier one prevents it.
  if (minus == "location" && !conStatus_) estado_ = 302;
  cabeceras_.emplace_back(std::move(nombre), std::move(valor));
  return {};
}

}  // namespace web::fastcgi
