/*
 * Builds one access log line from an Acceso. lineaDeAcceso appends the fields in order to a single
 * string, taking the date from a per-thread cache in horaLocal and passing the client's text
 * through agregarLimpio. Nothing is written to a log here: the caller gets the finished line.
 */
#include "web/accesos.hpp"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace web {

namespace {

// The local time as "03/Jan/2027:10:15:02 -0600", made once a second per thread: the system's
// local-time conversion takes a lock that every thread shares.
std::string_view horaLocal(std::chrono::system_clock::time_point t) {
  // The returned view points into this buffer, which the same thread overwrites at the next
  // different second, so the caller must copy it at once.
  thread_local std::time_t ultimo = -1;
  thread_local char texto[40];
  thread_local std::size_t largo = 0;
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  if (s != ultimo) {
    static constexpr const char* kMeses[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm local = fmt::localtime(s);
    const std::tm utc = fmt::gmtime(s);
    // The offset from UTC, from the two broken-down times (portable, unlike tm_gmtoff).
    long dias = local.tm_yday - utc.tm_yday;
    // The day of the year restarts at New Year: 31 December 18:30 local against 1 January 00:30
    // UTC would give 364 days, not -1. With -1, (-24 + 18 - 0) * 60 + 30 - 30 = -360 minutes,
    // written -0600.
    if (local.tm_year != utc.tm_year) dias = local.tm_year > utc.tm_year ? 1 : -1;
    const long minutos = ((dias * 24 + local.tm_hour - utc.tm_hour) * 60) + local.tm_min - utc.tm_min;
    const long m = minutos < 0 ? -minutos : minutos;
    auto fin = fmt::format_to_n(texto, sizeof texto - 1, "{:02}/{}/{}:{:02}:{:02}:{:02} {}{:02}{:02}", local.tm_mday,
                                kMeses[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                                minutos < 0 ? '-' : '+', m / 60, m % 60);
    // format_to_n reports the untruncated length, so it is capped at what the buffer holds.
    largo = fin.size < sizeof texto ? fin.size : sizeof texto - 1;
    ultimo = s;
  }
  return {texto, largo};
}

void agregarLimpio(std::string& t, std::string_view v) {
  if (v.empty()) {
    t += '-';
    return;
  }
  // Unsigned, so that bytes from 0x80 up stay positive for the comparison and the table index:
  // 0xC3 becomes \xC3.
  for (unsigned char c : v) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      t += "\\x";
      t += kHex[c >> 4];
      t += kHex[c & 15];
    } else {
      t += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string lineaDeAcceso(const Acceso& a) {
  std::string t;
  // Only an estimate: an escaped byte takes four characters, and the string grows if needed.
  t.reserve(160 + a.destino.size() + a.agente.size() + a.referer.size());
  t.append(a.ip.empty() ? std::string_view("-") : a.ip);
  t += " - - [";
  t += horaLocal(a.cuando);
  t += "] \"";
  // Without a request line the quoted field is just "-", whatever method and target hold.
  if (a.version == 0) {
    t += '-';
  } else {
    agregarLimpio(t, a.metodo);
    t += ' ';
    agregarLimpio(t, a.destino);
    t += a.version >= 11 ? " HTTP/1.1" : " HTTP/1.0";
  }
  t += "\" ";
  const double segundos = std::chrono::duration<double>(a.tiempo).count();
  fmt::format_to(std::back_inserter(t), "{} {} \"", a.estado, a.bytes);
  agregarLimpio(t, a.referer);
  t += "\" \"";
  agregarLimpio(t, a.agente);
  fmt::format_to(std::back_inserter(t), "\" {:.3f}\n", segundos < 0 ? 0.0 : segundos);
  return t;
}

}  // namespace web
