#pragma once
// Reading back what the server compressed.

#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

// A gzip stream's bytes, inflated; nothing when it is not one.
inline std::optional<std::string> descomprimir(std::string_view z) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  std::string r;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  int e = Z_OK;
  while (e == Z_OK) {
    char buf[16384];
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    e = inflate(&s, Z_NO_FLUSH);
    r.append(buf, sizeof buf - s.avail_out);
  }
  inflateEnd(&s);
  if (e != Z_STREAM_END) return std::nullopt;
  return r;
}

