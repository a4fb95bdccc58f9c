/*
 * Serializes a JSON tree to indented text by recursive descent. `valor` walks objects and arrays,
 * appending to one shared output string, and passes keys and string values to `cadena`, which
 * escapes them and replaces invalid bytes with the help of `largoUTF8`. Numbers, booleans and null
 * are left to the library's own `dump`.
 */
#include "comun/json.hpp"

#include <fmt/format.h>

namespace comun {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
std::size_t largoUTF8(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t punto;
  if (c < 0x80) return 1;
  // The lead byte gives the length and the first bits of the code point: C3 A9 starts with 3, then
  // (3 << 6) | 0x29 = 0xE9. C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; punto = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; punto = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; punto = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // from reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    punto = (punto << 6) | (b(i + k) & 0x3F);
  }
  // Rejects values written with more bytes than they need (E0 80 80) and those above the Unicode
  // limit.
  if ((n == 3 && punto < 0x800) || (n == 4 && (punto < 0x10000 || punto > 0x10FFFF))) return 0;
  // UTF-16 surrogate halves are not characters and may not appear in UTF-8.
  if (punto >= 0xD800 && punto <= 0xDFFF) return 0;
  return n;
}

void cadena(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t n = largoUTF8(s, i);
    if (n == 0) {
      out += "\ufffd";
      // Only one byte is skipped, so reading resumes at the very next one: a lone E2 82 at the end
      // yields two replacement characters.
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // U+2028 and U+2029 end lines in JavaScript.
    if (seq == "\u2028") out += "\\u2028";
    else if (seq == "\u2029") out += "\\u2029";
    else out.append(seq);
    i += n;
  }
  out += '"';
}

// `nivel` is the depth of the line on which the value starts; the opening bracket is not indented
// here because it follows a key or the caller's own indentation. Members go one level deeper and
// the closing bracket returns to `nivel`.
void valor(std::string& out, const nlohmann::ordered_json& v, int nivel) {
  auto sangria = [&](int n) { out.append(static_cast<std::size_t>(2 * n), ' '); };
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += "{\n";
      bool primero = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The separator is written before each member but the first, so no comma trails the last
        // one.
        if (!primero) out += ",\n";
        primero = false;
        sangria(nivel + 1);
        cadena(out, it.key());
        out += ": ";
        valor(out, it.value(), nivel + 1);
      }
      out += '\n';
      sangria(nivel);
      out += '}';
      return;
    }
    case nlohmann::ordered_json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += "[\n";
      bool primero = true;
      for (const auto& e : v) {
        if (!primero) out += ",\n";
        primero = false;
        sangria(nivel + 1);
        valor(out, e, nivel + 1);
      }
      out += '\n';
      sangria(nivel);
      out += ']';
      return;
    }
    case nlohmann::ordered_json::value_t::string:
      cadena(out, v.get_ref<const std::string&>());
      return;
    default:
      out += v.dump();
  }
}

}  // namespace

std::string textoJSON(const nlohmann::ordered_json& v) {
  std::string out;
  valor(out, v, 0);
  out += '\n';
  return out;
}

}  // namespace comun
