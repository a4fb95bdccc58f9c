/*
 * Escapes a string for the spot it will land in: HTML or XML text, a quoted link attribute, or a
 * script literal. Each function makes one pass over the bytes and shares no state with the others.
 */
#include "tablet/escapar.hpp"

#include <cctype>

#include <fmt/format.h>

namespace tablet {

std::string textoHTML(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&#34;"; break;
      case '\'': r += "&#39;"; break;
      default: r += c;
    }
  }
  return r;
}

std::string enlaceHTML(std::string_view url) {
  auto empieza = [&](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  if (!empieza("http://") && !empieza("https://")) return "#ZgotmplZ";
  std::string r;
  for (unsigned char c : url) {
    bool libre = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~:/?#[]@!$&()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
    // Works byte by byte, so é (C3 A9) gives %C3%A9. Both quote marks fall here too (%22, %27) and
    // cannot end the attribute. '%' passes as it is, which keeps an existing %20 from being
    // encoded twice.
    if (!libre) r += fmt::format("%{:02X}", c);
    else if (c == '&') r += "&amp;";
    else r += static_cast<char>(c);
  }
  return r;
}

std::string cadenaJS(std::string_view s) {
  std::string r = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 (E2 80 A8/A9) end a line inside older script parsers.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      r += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // The loop's own ++i steps over the third byte.
      i += 2;
    } else if (c < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0x7f) {
      r += fmt::format("\\u{:04x}", c);
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

}  // namespace tablet
