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

/// A path with forward slashes, as MariaDB option files and php.ini take them.
inline std::string barras(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace comun
