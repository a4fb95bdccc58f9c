#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "plataforma/archivos.hpp"
#include "plataforma/red.hpp"
#include "apoyo/temporal.hpp"

TEST(LeerArchivo, FaltanteTieneSuCodigo) {
  CarpetaTemporal t;
  auto r = plataforma::leerArchivo(t / "no-esta.json");
  ASSERT_FALSE(r);
  // The code compares with the standard error condition, so a caller can tell a missing file from
  // other failures without reading the message.
  EXPECT_EQ(r.error().codigo(), std::errc::no_such_file_or_directory);
  EXPECT_NE(r.error().mensaje().find("no existe el archivo o la carpeta"), std::string::npos);
}

TEST(EscribirArchivo, ReemplazaEntero) {
  CarpetaTemporal t;
  std::string ruta = t / "a.txt";
  // A long content first: if the second write only overwrote the beginning, "corto" would be
  // followed by thousands of x.
  ASSERT_TRUE(plataforma::escribirArchivo(ruta, std::string(100000, 'x'), 0600));
  ASSERT_TRUE(plataforma::escribirArchivo(ruta, "corto", 0600));
  EXPECT_EQ(*plataforma::leerArchivo(ruta), "corto");
  // One entry in the folder: the replacement left no helper file beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.fs()), {}), 1);
}

TEST(CrearCarpetas, AnidadasYExistentes) {
  CarpetaTemporal t;
  ASSERT_TRUE(plataforma::crearCarpetas(t / "a/b/c"));
  // Asking again for folders that exist is a success, not an error.
  ASSERT_TRUE(plataforma::crearCarpetas(t / "a/b/c"));
  EXPECT_TRUE(std::filesystem::is_directory(t.fs() / "a" / "b" / "c"));
  ASSERT_TRUE(plataforma::escribirArchivo(t / "f", "x", 0600));
  // Here `f` is a file, so nothing can be created below it.
  EXPECT_FALSE(plataforma::crearCarpetas(t / "f/g"));
}

TEST(Red, DireccionesPropias) {
  // Whatever this computer has: IPv4 only, never loopback or link-local.
  for (const auto& d : plataforma::direccionesDeRed()) {
    unsigned a, b, c, e;
    char resto;
    // Four conversions mean four numbers and nothing after them: any further character would fill
    // `resto` and give 5.
    ASSERT_EQ(std::sscanf(d.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &e, &resto), 4) << d;
    EXPECT_NE(a, 127u) << d;
    EXPECT_FALSE(a == 169 && b == 254) << d;
  }
}

TEST(Archivos, AbrirDentroDeUnaCarpeta) {
  CarpetaTemporal t;
  namespace fs = std::filesystem;
  fs::create_directories(t.fs() / "raiz" / "sub");
  std::ofstream(t.fs() / "raiz" / "sub" / "a.txt", std::ios::binary) << "contenido";
  std::ofstream(t.fs() / "fuera.txt") << "secreto";
  auto carpeta = plataforma::CarpetaAbierta::abrir(t / "raiz");
  ASSERT_TRUE(carpeta);
  auto a = carpeta->abrirArchivo("/sub/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tamano(), 9u);
  char buf[16];
  // Reading starts at byte 3 of 9, so 6 bytes come back although the buffer holds 16. The text is
  // built from the count because the buffer has no terminator.
  auto n = a->leer(3, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "tenido");
  EXPECT_GT(a->modificado(), 1600000000);
  // The first two are folders and the third is missing. fuera.txt does exist, so the last two are
  // refused for leaving the folder, not for lack of a file.
  for (const char* no : {"/sub", "/", "/no-existe", "/../fuera.txt", "/sub/../../fuera.txt"})
    EXPECT_FALSE(carpeta->abrirArchivo(no)) << no;
#ifndef _WIN32
  // Links: followed while they stay inside, never out of the folder.
  fs::create_symlink(t.fs() / "fuera.txt", t.fs() / "raiz" / "afuera");
  // The target is relative to the link's own folder, so it resolves to raiz/sub/a.txt.
  fs::create_symlink("sub/a.txt", t.fs() / "raiz" / "adentro");
  EXPECT_FALSE(carpeta->abrirArchivo("/afuera"));
  EXPECT_TRUE(carpeta->abrirArchivo("/adentro"));
#endif
}
