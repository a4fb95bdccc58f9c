// The application's console commands through Debian's real PHP, on a stand-in artisan script.
#include <gtest/gtest.h>

#include <fstream>

#include "plataforma/php.hpp"
#include "plataforma/proceso.hpp"
#include "rutas/configuracion.hpp"
#include "rutas/php.hpp"
#include "apoyo/temporal.hpp"

namespace fs = std::filesystem;

TEST(CorrerArtisan, ArgumentosCarpetaEntornoYEstado) {
  CarpetaTemporal t;
  fs::create_directories(t.fs() / "programa" / "app");
  fs::create_directories(t.fs() / "programa" / "php");
  std::ofstream(t.fs() / "programa" / "php" / "php.ini") << "[PHP]\n";
  std::ofstream(t.fs() / "programa" / "app" / "artisan")
      << "<?php\n"
         "echo implode('|', array_slice($argv, 1)), \"\\n\";\n"
         "echo getcwd(), \"\\n\", getenv('POS_DATOS'), \"\\n\", ini_get('extension_dir'), \"\\n\";\n"
         "fwrite(STDERR, \"al error\\n\");\n"
         "exit(in_array('--fallar', $argv) ? 1 : 0);\n";
  // As the demo installation has it: PHP's folder links to Debian's program and extensions.
  auto ext = std::make_shared<comun::Memoria>();
  ASSERT_TRUE(plataforma::ejecutar({"/usr/bin/php", {"-r", "echo ini_get('extension_dir');"}, "", {}, 0}, ext));
  fs::create_symlink("/usr/bin/php", t.fs() / "programa" / "php" / "php");
  fs::create_symlink(ext->texto(), t.fs() / "programa" / "php" / "ext");
  auto r = rutas::nuevasRutas(t.ruta(), rutas::Configuracion{});
  // As root, the application's commands run as its own user, given its part of the data folder.
  fs::create_directories(r.Datos);
  ASSERT_TRUE(plataforma::crearUsuarioDePHP());
  ASSERT_TRUE(plataforma::darAccesoAPHP(r.Datos, r.Env, r.Storage));
  auto salida = std::make_shared<comun::Memoria>();
  auto ok = rutas::correrArtisan(salida, {"migrate", "--force", "--no-interaction"}, r);
  ASSERT_TRUE(ok) << ok.error().mensaje() << salida->texto();
  EXPECT_EQ(salida->texto(), "migrate|--force|--no-interaction\n" + r.App + "\n" + r.Datos + "\n" +
                                 (t.fs() / "programa" / "php" / "ext").string() + "\nal error\n");

  auto mal = rutas::correrArtisan(salida, {"migrate", "--force", "--fallar"}, r);
  ASSERT_FALSE(mal);
  EXPECT_EQ(mal.error().mensaje(), "php artisan migrate --force --fallar falló: exit status 1");

  r.PHP = (t.fs() / "no-hay-php").string();
  auto sinPHP = rutas::correrArtisan(salida, {"schedule:run", "--no-interaction"}, r);
  ASSERT_FALSE(sinPHP);
  EXPECT_EQ(sinPHP.error().mensaje().rfind("php artisan schedule:run --no-interaction falló: no se pudo arrancar ", 0), 0u);
}
