#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace comun {

/// The text without white space at either end.
inline std::string recortar(std::string_view t) {
  auto i = t.find_first_not_of(" \t\r\n\v\f");
  if (i == std::string_view::npos) return {};
  auto f = t.find_last_not_of(" \t\r\n\v\f");
  return std::string(t.substr(i, f - i + 1));
}

/// The text with every control character (C0, DEL and, in UTF-8, C1) replaced by '?', except
/// those named in `salvo`: what comes from outside never moves a terminal's cursor, colours it or
/// forges a line of a log.
inline std::string sinControles(std::string_view t, std::string_view salvo = {}) {
  std::string r;
  r.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == 0xc2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(t[i + 1]) <= 0x9f) {
      r += '?';
      ++i;
    } else if ((c < 0x20 || c == 0x7f) && salvo.find(t[i]) == std::string_view::npos) {
      r += '?';
    } else {
      r += t[i];
    }
  }
  return r;
}

/// A path with forward slashes, as MariaDB option files and php.ini take them.
inline std::string barras(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace comun
