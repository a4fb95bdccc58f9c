#include <gtest/gtest.h>

#include <cstdio>

#include "plataforma/archivos.hpp"
#include "plataforma/red.hpp"
#include "temporal.hpp"

TEST(LeerArchivo, FaltanteTieneSuCodigo) {
  CarpetaTemporal t;
  auto r = plataforma::leerArchivo(t / "no-esta.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo(), std::errc::no_such_file_or_directory);
  EXPECT_NE(r.error().mensaje().find("no existe el archivo o la carpeta"), std::string::npos);
}

TEST(EscribirArchivo, ReemplazaEntero) {
  CarpetaTemporal t;
  std::string ruta = t / "a.txt";
  ASSERT_TRUE(plataforma::escribirArchivo(ruta, std::string(100000, 'x'), 0600));
  ASSERT_TRUE(plataforma::escribirArchivo(ruta, "corto", 0600));
  EXPECT_EQ(*plataforma::leerArchivo(ruta), "corto");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.fs()), {}), 1);
}

TEST(CrearCarpetas, AnidadasYExistentes) {
  CarpetaTemporal t;
  ASSERT_TRUE(plataforma::crearCarpetas(t / "a/b/c"));
  ASSERT_TRUE(plataforma::crearCarpetas(t / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(t.fs() / "a" / "b" / "c"));
  ASSERT_TRUE(plataforma::escribirArchivo(t / "f", "x", 0600));
  EXPECT_FALSE(plataforma::crearCarpetas(t / "f/g"));
}

TEST(Red, DireccionesPropias) {
  // Whatever this computer has: IPv4 only, never loopback or link-local.
  for (const auto& d : plataforma::direccionesDeRed()) {
    unsigned a, b, c, e;
    char resto;
    ASSERT_EQ(std::sscanf(d.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &e, &resto), 4) << d;
    EXPECT_NE(a, 127u) << d;
    EXPECT_FALSE(a == 169 && b == 254) << d;
  }
}
