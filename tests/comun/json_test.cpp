/*
 * Pins the exact text of textoJSON: keys in insertion order, two-space indent and a final newline.
 */
#include <gtest/gtest.h>

#include "comun/json.hpp"

using Json = nlohmann::ordered_json;

TEST(TextoJSON, FormaDelArchivo) {
  Json j;
  j["puerto_web"] = 8080;
  j["puerto_base"] = 3307;
  j["trabajadores"] = 4;
  EXPECT_EQ(comun::textoJSON(j), "{\n  \"puerto_web\": 8080,\n  \"puerto_base\": 3307,\n  \"trabajadores\": 4\n}\n");
}

TEST(TextoJSON, EscapesDeTextos) {
  struct Caso {
    std::string entrada, salida;
  };
  const Caso casos[] = {
      {"C:\\PuntoDeVenta\\programa", R"("C:\\PuntoDeVenta\\programa")"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {"comillas \" y\ttab\n", R"("comillas \" y\ttab\n")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"año · ñ", "\"año · ñ\""},
      {"\xff\xfe", "\"\ufffd\ufffd\""},
      {"\u2028", R"("\u2028")"},
  };
  for (const auto& c : casos) {
    Json j;
    j["t"] = c.entrada;
    EXPECT_EQ(comun::textoJSON(j), "{\n  \"t\": " + c.salida + "\n}\n") << c.salida;
  }
}

TEST(TextoJSON, AnidadosYVacios) {
  Json j;
  // Empty containers stay on one line, even inside an indented object.
  j["a"] = Json::object();
  j["b"] = Json::array();
  j["c"]["d"] = true;
  j["e"] = Json::array({1, "x"});
  EXPECT_EQ(comun::textoJSON(j),
            "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": {\n    \"d\": true\n  },\n  \"e\": [\n    1,\n    \"x\"\n  ]\n}\n");
}
