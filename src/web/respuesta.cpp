/*
 * Builds the server's own texts and dates, and supplies the general way to send a file. Error
 * answers are composed as one complete string, using a date cached per thread. A file goes out as
 * header, pieces and end, through the virtual steps that a concrete response implements; that
 * response may replace the whole path with a system copy and falls back to this one when it
 * cannot.
 */
#include "web/respuesta.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace web {

namespace {

const char* const kMeses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 for a civil date (Howard Hinnant's algorithm), so no time zone enters.
long long diasDesdeEpoca(int y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end.
  y -= m <= 2;
  // Taking 399 off a negative year makes the division round down, which keeps yoe within 0 to 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969: era 4, yoe 369, doy 306, doe 135080, and 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

// Day and month names come from fixed English tables, so the locale cannot change them.
std::string textoFechaHTTP(std::time_t t) {
  static constexpr const char* dias[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::tm g = fmt::gmtime(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", dias[g.tm_wday % 7], g.tm_mday, kMeses[g.tm_mon % 12],
                     g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

std::optional<std::time_t> leerFechaHTTP(std::string_view s) {
  char dia[4], mes[4];
  int d, y, hh, mm, ss;
  std::string t(s);
  // The width of 3 leaves room for the terminator in each 4-byte array; fewer than seven converted
  // fields means no date.
  if (std::sscanf(t.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", dia, &d, mes, &y, &hh, &mm, &ss) != 7) return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mes) == kMeses[i]) m = i + 1;
  if (m < 0) return std::nullopt;
  return static_cast<std::time_t>(diasDesdeEpoca(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 +
                                  hh * 3600 + mm * 60 + ss);
}

// The reference is to this thread's own string, which a later call may rewrite: copy it before a
// coroutine suspends.
const std::string& fechaHTTP() {
  thread_local std::time_t ultima = -1;
  thread_local std::string texto;
  std::time_t ahora = std::time(nullptr);
  if (ahora != ultima) {
    texto = textoFechaHTTP(ahora);
    ultima = ahora;
  }
  return texto;
}

http::response<http::string_body> texto(const Peticion& p, http::status estado, std::string cuerpo) {
  http::response<http::string_body> r{estado, 11};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body() = std::move(cuerpo);
  // Carries over the client's wish to keep the connection; the length is set later, when the
  // answer is sent.
  r.keep_alive(p.msg.keep_alive());
  return r;
}

// The session also takes this text's size as the byte count for its access log, so both must come
// from here.
std::string_view textoDeError(http::status estado) {
  switch (estado) {
    case http::status::bad_request: return "La petición está mal formada.\n";
    case http::status::payload_too_large: return "La petición es demasiado grande.\n";
    case http::status::service_unavailable: return "El servidor está muy ocupado: intenta de nuevo.\n";
    case http::status::insufficient_storage: return "El servidor se quedó sin lugar en el disco: intenta más tarde.\n";
    default: return "El servidor tuvo un error.\n";
  }
}

std::string respuestaDeError(http::status estado) {
  std::string_view cuerpo = textoDeError(estado);
  // The length is in bytes, not letters: an accented letter counts as two in UTF-8, as the client
  // will count it.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nDate: {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      static_cast<unsigned>(estado), std::string(http::obsolete_reason(estado)), fechaHTTP(), cuerpo.size(), cuerpo);
}

boost::asio::awaitable<bool> Respuesta::enviarArchivo(http::response_header<>& cabecera, const plataforma::ArchivoLeido& a,
                                                    std::uint64_t desde, std::uint64_t largo) {
  // Named, not a temporary inside co_await: GCC 12 destroys those twice.
  auto empieza = empezar(std::move(cabecera));
  const bool empezo = co_await std::move(empieza);
  if (!empezo) co_return false;
  // A HEAD answer is complete with its header, so the file is not read.
  if (soloCabecera()) co_return true;
  if (!co_await archivo(a, desde, largo)) co_return false;
  co_return co_await terminar();
}

boost::asio::awaitable<bool> Respuesta::archivo(const plataforma::ArchivoLeido& a, std::uint64_t desde, std::uint64_t largo) {
  // Not zero-filled, and no larger than the part: this runs for every request.
  const std::size_t tam = static_cast<std::size_t>(std::min<std::uint64_t>(largo, 64 * 1024));
  auto buf = std::make_unique_for_overwrite<char[]>(tam);
  while (largo > 0) {
    // A part of 150000 bytes goes as 65536, 65536 and 18928. An empty part skips the loop and
    // succeeds.
    auto n = a.leer(desde, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(largo, tam)));
    if (!n || *n == 0) co_return false;  // the file shrank: the connection ends short, never padded
    // The piece is lent, not copied, so its write must finish before the next read reuses the
    // buffer.
    if (!co_await cuerpo(std::string_view(buf.get(), *n))) co_return false;
    desde += *n;
    largo -= *n;
  }
  co_return true;
}

}  // namespace web
