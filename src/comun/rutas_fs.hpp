#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace comun {

/// Paths travel as UTF-8 text; these convert at the edge with std::filesystem so that a Windows
/// build never reads them in the ANSI code page.
inline std::filesystem::path rutaFS(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string textoRuta(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

/// Joins with the system's separator and cleans the result: no doubled separators, no "." or
/// ".." parts, no separator at the end (but for a root).
template <class... Partes>
std::string unir(std::string_view primera, const Partes&... resto) {
  std::filesystem::path p = rutaFS(primera);
  ((p /= rutaFS(std::string_view(resto))), ...);
  p = p.lexically_normal();
  std::string t = textoRuta(p);
  while (t.size() > 1 && (t.back() == '/' || t.back() == '\\') && textoRuta(p.root_path()) != t) {
    t.pop_back();
    p = rutaFS(t);
  }
  return t.empty() ? "." : t;
}

}  // namespace comun
