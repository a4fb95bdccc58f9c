/*
 * Checks the two steps that turn raw arguments into options: opcionesPrimero moves the options
 * ahead of the other words, and leerOpciones sorts a list into values, switches and positionals by
 * the definitions in defs. They are tested apart. Since leerOpciones stops at the first
 * positional, an option behind one counts only if the words were reordered first.
 */
#include <gtest/gtest.h>

#include "comun/opciones.hpp"

namespace {

const std::vector<comun::DefOpcion> defs = {{"carpeta", false, "dónde"}, {"forzar", true, "al enlazar"}};
using V = std::vector<std::string>;

}  // namespace

TEST(OpcionesPrimero, LasOpcionesVanDelante) {
  EXPECT_EQ(comun::opcionesPrimero({"https://nube", "--forzar", "LLAVE"}), (V{"--forzar", "https://nube", "LLAVE"}));
  // Options and other words each keep their own relative order.
  EXPECT_EQ(comun::opcionesPrimero({"a", "-carpeta", "-raro", "b"}), (V{"-carpeta", "-raro", "a", "b"}));
  EXPECT_EQ(comun::opcionesPrimero({"--carpeta"}), (V{"--carpeta"}));
  EXPECT_EQ(comun::opcionesPrimero({"--carpeta=x", "y"}), (V{"--carpeta=x", "y"}));
}

TEST(LeerOpciones, FormasAceptadas) {
  struct Caso {
    V args;
    std::string carpeta;
    bool forzar;
    V posicionales;
  };
  // A text option takes the next word even if it starts with a dash. A lone "--" ends the options
  // and is itself dropped.
  const Caso casos[] = {
      {{"--carpeta", "/x"}, "/x", false, {}},
      {{"-carpeta=/x"}, "/x", false, {}},
      {{"--carpeta=/x", "-forzar"}, "/x", true, {}},
      {{"-carpeta", "-empieza-con-guion"}, "-empieza-con-guion", false, {}},
      {{"--forzar=false", "a"}, "", false, {"a"}},
      {{"-forzar", "a", "b"}, "", true, {"a", "b"}},
      {{"--", "-forzar"}, "", false, {"-forzar"}},
      {{"a", "-forzar"}, "", false, {"a", "-forzar"}},
  };
  for (const auto& c : casos) {
    auto o = comun::leerOpciones(defs, c.args);
    ASSERT_EQ(o.estado, comun::Opciones::Estado::bien) << o.mensaje;
    EXPECT_EQ(o.texto("carpeta"), c.carpeta);
    EXPECT_EQ(o.si("forzar"), c.forzar);
    EXPECT_EQ(o.posicionales, c.posicionales);
  }
}

TEST(LeerOpciones, ErroresYAyuda) {
  EXPECT_EQ(comun::leerOpciones(defs, {"-h"}).estado, comun::Opciones::Estado::ayuda);
  EXPECT_EQ(comun::leerOpciones(defs, {"--help"}).estado, comun::Opciones::Estado::ayuda);
  for (const V& args : {V{"--nada"}, V{"--carpeta"}, V{"---x"}, V{"-forzar=quizas"}, V{"-=x"}}) {
    auto o = comun::leerOpciones(defs, args);
    EXPECT_EQ(o.estado, comun::Opciones::Estado::error) << args[0];
    EXPECT_FALSE(o.mensaje.empty());
  }
  // The message names the option with one dash, however many were typed.
  EXPECT_EQ(comun::leerOpciones(defs, {"--nada"}).mensaje, "opción desconocida: -nada");
  EXPECT_EQ(comun::textoDeOpciones("enlazar", defs),
            "Opciones de enlazar:\n  -carpeta texto\n    \tdónde\n  -forzar\n    \tal enlazar\n");
}
