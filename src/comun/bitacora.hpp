#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "comun/escritor.hpp"

namespace comun {

/// The server log: every message becomes one line "AAAA/MM/DD HH:MM:SS mensaje" in local time,
/// with a line break added unless it already ends with one; line breaks inside a message continue
/// on lines without a date. Safe from any thread: each message is formatted, then written whole
/// under one lock, so two messages never interleave. A line that cannot be written (a full disk)
/// is counted, and the first line written again says how many were lost.
class Bitacora {
 public:
  using Reloj = std::function<std::chrono::system_clock::time_point()>;

  /// A message's weight, as syslog numbers it; only a system log shows it (see ConPrioridad).
  enum class Nivel { error = 3, aviso = 4, informacion = 6 };

  explicit Bitacora(EscritorPtr destino, Reloj reloj = {});

  void escribir(std::string_view mensaje, Nivel nivel = Nivel::informacion);

  template <class... A>
  void operator()(fmt::format_string<A...> formato, A&&... args) {
    escribir(fmt::format(formato, std::forward<A>(args)...));
  }
  /// Something failed and was not put right (a program that does not start, a backup that failed).
  template <class... A>
  void error(fmt::format_string<A...> formato, A&&... args) {
    escribir(fmt::format(formato, std::forward<A>(args)...), Nivel::error);
  }
  /// Something went wrong and the server put it right or works around it (a restart).
  template <class... A>
  void aviso(fmt::format_string<A...> formato, A&&... args) {
    escribir(fmt::format(formato, std::forward<A>(args)...), Nivel::aviso);
  }

  /// The writer behind the log, for output that is not a log message.
  const EscritorPtr& destino() const { return destino_; }

 private:
  EscritorPtr destino_;
  Reloj reloj_;
  std::mutex mu_;
  std::uint64_t perdidas_ = 0;
};

/// Local date and time as the server log and file names write them.
std::string fechaYHoraLocal(std::chrono::system_clock::time_point t);

}  // namespace comun
