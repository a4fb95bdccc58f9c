// `moskela respaldar` as a shop's administrator runs it, with the database stopped and running.
#include <gtest/gtest.h>

#include <regex>

#include "../base/instalacion.hpp"
#include "corrida.hpp"
#include "plataforma/red.hpp"

namespace fs = std::filesystem;

namespace {

struct InstalacionConPrograma : InstalacionDePrueba {
  fs::path programa = base / "programa" / "moskela";
  InstalacionConPrograma() { fs::copy_file(MOSKELA, programa); }
  Corrida respaldar() { return correrPrograma(programa.string(), {"respaldar"}, t.fs()); }
};

}  // namespace

TEST(Respaldar, ConLaBaseApagadaYPrendida) {
  InstalacionConPrograma inst;
  inst.guardarConfiguracion();
  auto creada = inst.b.Inicializar();
  ASSERT_TRUE(creada) << creada.error().mensaje();
  std::regex forma("Respaldo: " + inst.b.r.Respaldos + "/pos-\\d{4}-\\d\\d-\\d\\d-\\d{4}\\.sql\\.gz\n");

  auto apagada = inst.respaldar();
  EXPECT_EQ(apagada.codigo, 0) << apagada.error;
  EXPECT_TRUE(std::regex_match(apagada.salida, forma)) << apagada.salida;
  EXPECT_TRUE(plataforma::puertoLibre(inst.b.c.PuertoBase)) << "its own database is shut down again";

  ServidorDePrueba servidor(inst.b);
  ASSERT_TRUE(servidor.esperar());
  auto prendida = inst.respaldar();
  EXPECT_EQ(prendida.codigo, 0) << prendida.error;
  EXPECT_TRUE(std::regex_match(prendida.salida, forma)) << prendida.salida;
  EXPECT_TRUE(inst.sql("SELECT 1")) << "the running database is left running";
}

TEST(Respaldar, SinInstalacion) {
  InstalacionConPrograma inst;
  auto r = inst.respaldar();
  EXPECT_EQ(r.codigo, 1);
  EXPECT_EQ(r.error, "Error: falta " + inst.b.r.Secretos + ": corre primero la instalación\n");
}
