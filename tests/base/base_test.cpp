// The database instance against Debian's real MariaDB, in a temporary installation.
#include <gtest/gtest.h>

#include <filesystem>

#include "comun/texto.hpp"
#include "apoyo/instalacion.hpp"
#include "plataforma/archivos.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One initialized installation serves the tests of this fixture. The first server started on it
// uses up the start-up file, so the order of the tests matters: the first one expects that file to
// be there still.
class BaseReal : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    inst = new InstalacionDePrueba();
    ASSERT_FALSE(inst->b.Inicializada());
    auto ok = inst->b.Inicializar();
    ASSERT_TRUE(ok) << ok.error().mensaje();
  }
  static void TearDownTestSuite() {
    delete inst;
    inst = nullptr;
  }
  static InstalacionDePrueba* inst;
};
InstalacionDePrueba* BaseReal::inst = nullptr;

TEST_F(BaseReal, InstanciaNuevaArrancaAplicaElArranqueYSeApaga) {
  const base::Base& b = inst->b;
  EXPECT_TRUE(b.Inicializada());
  EXPECT_TRUE(fs::exists(b.archivoDeArranque()));
  auto cmd = b.Comando();
  ASSERT_EQ(cmd.argumentos.size(), 2u);
  EXPECT_EQ(cmd.argumentos[1], "--init-file=" + comun::barras(b.archivoDeArranque()));
  {
    ServidorDePrueba servidor(b);
    ASSERT_TRUE(servidor.hijo);
    auto lista = servidor.esperar();
    ASSERT_TRUE(lista) << lista.error().mensaje();
    // The start-up file is gone once the wait succeeds, so the command line drops from two
    // arguments to one and a later start does not apply the file again.
    EXPECT_FALSE(fs::exists(b.archivoDeArranque()));
    EXPECT_EQ(b.Comando().argumentos.size(), 1u);
    // Both accounts work with their passwords; the database exists.
    auto pos = plataforma::ejecutar(
        b.cliente({"--user=pos", "--password=" + b.s.ClaveBase, "-e", "SELECT 1", "pos"}), nullptr);
    ASSERT_TRUE(pos);
    EXPECT_TRUE(pos->bien());
    auto cs = inst->sql("SELECT @@character_set_server, @@port");
    ASSERT_TRUE(cs) << cs.error().mensaje();
    EXPECT_EQ(*cs, "utf8mb4\t" + std::to_string(b.c.PuertoBase) + "\n");
    // Apagar asks for the shutdown; the orderly stop is over when the process has ended.
    auto apagado = b.Apagar();
    ASSERT_TRUE(apagado) << apagado.error().mensaje();
    auto fin = servidor.hijo->esperarBloqueando(60s);
    ASSERT_TRUE(fin);
    EXPECT_TRUE(fin->bien()) << fin->texto();
    // With the process object gone, the destructor of `servidor` returns at once instead of asking
    // an ended server to shut down again.
    servidor.hijo.reset();
  }
  EXPECT_FALSE(b.Apagar()) << "nothing to shut down";
}

TEST_F(BaseReal, ClaveEquivocadaEnElCliente) {
  // The copy keeps the original's paths and differs only in the root password, so writing its
  // configuration overwrites the files the whole fixture uses.
  base::Base mala = inst->b;
  mala.s.RootBase = "equivocada";
  ServidorDePrueba servidor(inst->b);
  ASSERT_TRUE(servidor.esperar());
  // Written only after the server was waited for with the right password.
  ASSERT_TRUE(mala.escribirConfiguracion());
  auto r = comun::esperarEnEsteHilo(mala.EsperarLista(comun::Cancelacion(), 2s));
  // Put back before the assertions: a failed ASSERT leaves the test at once, and the wrong
  // password would stay in the shared files while the server is being shut down.
  ASSERT_TRUE(inst->b.escribirConfiguracion());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje().rfind("la base no contestó en 2s: exit status 1: ", 0), 0u) << r.error().mensaje();
  EXPECT_NE(r.error().mensaje().find("Access denied"), std::string::npos) << r.error().mensaje();
}

TEST(EsperarLista, NadieEscuchando) {
  InstalacionDePrueba inst;
  auto inicio = std::chrono::steady_clock::now();
  auto r = comun::esperarEnEsteHilo(inst.b.EsperarLista(comun::Cancelacion(), 5s));
  auto tardo = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "la base no contestó en 5s: conectar con 127.0.0.1:" + std::to_string(inst.b.c.PuertoBase) +
                                     ": conexión rechazada (revisa " + inst.b.logBase() + ")");
  // A refused connection must not end the wait early: it is retried for the whole 5 s, with 3 s of
  // slack allowed above.
  EXPECT_GE(tardo, 5s);
  EXPECT_LT(tardo, 8s);
}

TEST(EsperarLista, CanceladaDevuelveSuError) {
  InstalacionDePrueba inst;
  comun::Cancelacion c;
  // Cancelled before the wait begins, so the result must be the cancellation's own error and not
  // the one for a limit that ran out.
  c.cancelar();
  auto r = comun::esperarEnEsteHilo(inst.b.EsperarLista(c, 90s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "se canceló la espera");
}

TEST(Inicializar, FallaDeInstallDbDiceLaSalida) {
  InstalacionDePrueba inst;
  // Without its link the program cannot even start, which is the failure the message must name.
  fs::remove(inst.base / "programa" / "mariadb" / "bin" / "mariadb-install-db");
  auto r = inst.b.Inicializar();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje().rfind("no se pudo crear la base: no se pudo arrancar ", 0), 0u) << r.error().mensaje();
  EXPECT_TRUE(fs::exists(inst.b.r.MyIni)) << "the option files stay";
  EXPECT_FALSE(fs::exists(inst.b.archivoDeArranque()));
}
