/*
 * Checks in memory, with no socket and no PHP, that web::fastcgi writes requests and reads answers
 * by the protocol. For answers, records built by hand go through leer, which feeds a Lector piece
 * by piece and passes the stdout contents to a RespuestaCGI, where headers part from body. For
 * requests, the bytes written are compared or read back; the pairs are decoded here independently,
 * but their records are split by the same Lector.
 */
#include <gtest/gtest.h>

#include "web/fastcgi.hpp"

namespace f = web::fastcgi;

namespace {

// A record as PHP would send it, written by hand (not with the code under test).
std::string registro(std::uint8_t tipo, std::uint16_t id, const std::string& c, std::uint8_t relleno) {
  // The eight bytes of a record header: version, type, id and content length with the high byte
  // first, padding length, and one reserved. A content of 300 bytes gives 1 and 44; two bytes
  // allow 65,535 at most.
  std::string r{1, static_cast<char>(tipo), static_cast<char>(id >> 8), static_cast<char>(id & 0xff),
                static_cast<char>(c.size() >> 8), static_cast<char>(c.size() & 0xff), static_cast<char>(relleno), 0};
  // Padding of x rather than zeros shows up in the contents if a reader fails to skip it.
  return r + c + std::string(relleno, 'x');
}

struct Leido {
  std::vector<f::Registro> registros;
  std::string cuerpo;
  int estado = 0;
  std::vector<std::pair<std::string, std::string>> cabeceras;
  bool error = false;
};

Leido leer(const std::vector<std::string_view>& piezas) {
  Leido l;
  f::Lector lector;
  f::RespuestaCGI cgi;
  for (auto p : piezas) {
    lector.agregar(p);
    for (;;) {
      auto r = lector.siguiente();
      // Three results to tell apart: a failed r is a broken stream and returns with estado and
      // cabeceras unset, an empty *r means that more bytes are needed, and otherwise there is a
      // record. One piece may complete several, hence the inner loop.
      if (!r) {
        l.error = true;
        return l;
      }
      if (!*r) break;
      if ((*r)->tipo == f::kStdout && !cgi.agregar((*r)->contenido, l.cuerpo)) l.error = true;
      l.registros.push_back(**r);
    }
  }
  l.estado = cgi.estado();
  l.cabeceras = cgi.cabeceras();
  return l;
}

// Reads name-value pairs from a PARAMS content; `enteros` says whether it held whole pairs only.
std::vector<std::pair<std::string, std::string>> paresDe(const std::string& todo, bool& enteros) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  enteros = true;
  auto largo = [&](std::size_t& n) {
    if (i >= todo.size()) return false;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(todo[i + k]); };
    if (b(0) < 128) {
      n = b(0);
      i += 1;
      return true;
    }
    if (i + 4 > todo.size()) return false;
    // Lengths from 128 up take four bytes with the top bit set as a mark, removed here: 0x80 0x00
    // 0x01 0x2C is 256 + 44 = 300.
    n = ((b(0) & 0x7f) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    i += 4;
    return true;
  };
  while (i < todo.size()) {
    std::size_t n = 0, v = 0;
    if (!largo(n) || !largo(v) || i + n + v > todo.size()) {
      enteros = false;
      break;
    }
    out.emplace_back(todo.substr(i, n), todo.substr(i + n, v));
    i += n + v;
  }
  return out;
}

// Reads the name-value pairs back from PARAMS records.
std::vector<std::pair<std::string, std::string>> pares(const std::string& bytes) {
  f::Lector lector;
  lector.agregar(bytes);
  std::string todo;
  // Contents are joined before decoding, so a pair cut between two records would go unnoticed
  // here; ParametrosYEntrada checks that apart.
  while (auto r = lector.siguiente()) {
    if (!*r) break;
    EXPECT_EQ((*r)->tipo, f::kParams);
    todo += (*r)->contenido;
  }
  bool enteros = false;
  auto r = paresDe(todo, enteros);
  EXPECT_TRUE(enteros);
  return r;
}

}  // namespace

TEST(FastCGI, LaRespuestaSeLeeIgualCortadaEnCualquierPunto) {
  // The blank line that ends the header comes in the second stdout record, after one of stderr, so
  // the parser must keep its state between records and the warning must stay out of it.
  std::string flujo = registro(f::kStdout, 1, "Status: 404 Not Found\r\nContent-Type: text/plain\r\nX-A:  uno \r\n", 3) +
                      registro(f::kStderr, 1, "PHP Warning: algo", 7) +
                      registro(f::kStdout, 1, "\r\ncuerpo con\nlíneas", 0) + registro(f::kStdout, 1, "", 0) +
                      registro(f::kEndRequest, 1, std::string(8, '\0'), 0);
  Leido entero = leer({flujo});
  ASSERT_FALSE(entero.error);
  ASSERT_EQ(entero.registros.size(), 5u);
  EXPECT_EQ(entero.registros[1].contenido, "PHP Warning: algo");
  EXPECT_EQ(entero.estado, 404);
  EXPECT_EQ(entero.cuerpo, "cuerpo con\nlíneas");
  EXPECT_EQ(entero.cabeceras, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}, {"X-A", "uno"}}));
  std::string_view v(flujo);
  for (std::size_t a = 0; a <= v.size(); ++a) {
    for (std::size_t b = a; b <= v.size(); b += 5) {
      Leido l = leer({v.substr(0, a), v.substr(a, b - a), v.substr(b)});
      ASSERT_FALSE(l.error) << a << "," << b;
      ASSERT_EQ(l.registros.size(), 5u) << a << "," << b;
      ASSERT_EQ(l.cuerpo, entero.cuerpo) << a << "," << b;
      ASSERT_EQ(l.estado, 404);
      ASSERT_EQ(l.cabeceras, entero.cabeceras);
    }
  }
}

TEST(FastCGI, EstadoDeLaRespuestaCGI) {
  struct Caso {
    std::string cabecera;
    int estado;
    bool bien;
  };
  // Without Status, a Location gives 302 and its absence 200; an explicit Status wins whichever of
  // the two comes first.
  const Caso casos[] = {
      {"Content-Type: text/html\n\n", 200, true},
      {"Location: /otra\n\n", 302, true},
      {"Status: 201 Created\nLocation: /nueva\n\n", 201, true},
      {"Location: /x\r\nStatus: 301\r\n\r\n", 301, true},
      {"sin dos puntos\n\n", 0, false},
      {"Status: xyz\n\n", 0, false},
      {": vacio\n\n", 0, false},
  };
  for (const auto& c : casos) {
    f::RespuestaCGI r;
    std::string cuerpo;
    auto ok = r.agregar(c.cabecera + "resto", cuerpo);
    EXPECT_EQ(static_cast<bool>(ok), c.bien) << c.cabecera;
    if (!c.bien) continue;
    EXPECT_TRUE(r.cabeceraCompleta());
    EXPECT_EQ(r.estado(), c.estado) << c.cabecera;
    EXPECT_EQ(cuerpo, "resto");
  }
  f::RespuestaCGI inundada;
  std::string cuerpo;
  bool fallo = false;
  for (int i = 0; i < 20000 && !fallo; ++i) fallo = !inundada.agregar("X-Relleno: " + std::string(100, 'a') + "\n", cuerpo);
  EXPECT_TRUE(fallo) << "a header without end is cut at 1 MiB";
}

TEST(FastCGI, ParametrosYEntrada) {
  std::vector<std::pair<std::string, std::string>> p = {
      {"SCRIPT_FILENAME", "/app/public/index.php"},
      {"HTTP_X_LARGO", std::string(300, 'v')},
      {std::string(200, 'N'), ""},
      {"REQUEST_URI", "/api/x?" + std::string(40000, 'q')},
      {"QUERY_STRING", std::string(40000, 'q')},
  };
  std::string bytes = f::parametros(7, p).value();
  EXPECT_EQ(bytes.size() % 8, 0u);
  EXPECT_EQ(pares(bytes), p);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string({1, f::kParams, 0, 7, 0, 0, 0, 0})) << "closed by an empty PARAMS";
  // Every record holds whole pairs: each one read on its own gives pairs that add up to all.
  f::Lector registros;
  registros.agregar(bytes);
  std::vector<std::pair<std::string, std::string>> uno;
  while (auto r = registros.siguiente()) {
    if (!*r || (*r)->contenido.empty()) break;
    bool enteros = false;
    auto estos = paresDe((*r)->contenido, enteros);
    EXPECT_TRUE(enteros) << "a pair cut between records";
    uno.insert(uno.end(), estos.begin(), estos.end());
  }
  EXPECT_EQ(uno, p);
  // The largest pair a record holds, and one byte more.
  std::string nombre = "QUERY_STRING";
  // One byte goes to the name's length, 12, and four to the value's. A pair is not spread over
  // records, so one byte more has to be refused.
  std::size_t cabe = f::kMaxContenido - 1 - 4 - nombre.size();
  EXPECT_TRUE(f::parametros(7, {{nombre, std::string(cabe, 'x')}}));
  EXPECT_FALSE(f::parametros(7, {{nombre, std::string(cabe + 1, 'x')}}));

  std::string cuerpo(150000, 'c');
  f::Lector l;
  // 150,000 bytes need at least three records. The single empty one counted below comes from the
  // second call, so entrada adds no end of its own to a body: the caller has to send it.
  l.agregar(f::entrada(7, cuerpo) + f::entrada(7, ""));
  std::string leido;
  int vacios = 0;
  while (auto r = l.siguiente()) {
    if (!*r) break;
    EXPECT_EQ((*r)->tipo, f::kStdin);
    EXPECT_LE((*r)->contenido.size(), f::kMaxContenido);
    if ((*r)->contenido.empty()) ++vacios;
    leido += (*r)->contenido;
  }
  EXPECT_EQ(leido, cuerpo);
  EXPECT_EQ(vacios, 1);
  EXPECT_EQ(f::inicio(1), std::string({1, f::kBeginRequest, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(f::inicio(1, true), std::string({1, f::kBeginRequest, 0, 1, 0, 8, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0}));
}

TEST(FastCGI, BasuraEsUnError) {
  f::Lector l;
  // The first byte is 'H' where a record has version 1. Read as a header, these bytes would
  // announce a content of 12,081, from '/' and '1', and a reader that ignored the version would
  // wait for more instead of failing.
  l.agregar("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_FALSE(l.siguiente());
}
