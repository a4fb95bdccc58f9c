// What the application's own user gets of the data folder, on real files as root: its storage
// and its environment file, nothing through a link or a second name, and nothing else.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "plataforma/php.hpp"
#include "apoyo/temporal.hpp"

namespace fs = std::filesystem;

TEST(AccesoDePHP, SoloLoQueLaAplicacionNecesita) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's files need root";
  ASSERT_EQ(plataforma::usuarioDePHP(), "puntodeventa");
  ASSERT_TRUE(plataforma::crearUsuarioDePHP());
  ASSERT_TRUE(plataforma::crearUsuarioDePHP());  // once made, nothing to do
  const struct passwd* u = ::getpwnam("puntodeventa");
  ASSERT_NE(u, nullptr);

  CarpetaTemporal t;
  const fs::path datos = t.fs() / "datos", storage = datos / "storage", env = datos / ".env";
  fs::create_directories(storage / "logs");
  fs::create_directories(storage / "app");
  std::ofstream(storage / "logs" / "laravel.log") << "de root";
  std::ofstream(env) << "APP_KEY=\n";
  std::ofstream(datos / "secretos.json") << "{}";
  std::ofstream(t.fs() / "ajeno") << "de root";
  std::ofstream(t.fs() / "otro") << "de root";
  fs::permissions(datos, fs::perms::owner_all, fs::perm_options::replace);
  // What the application's user could have left there: a link out, and a second name of a file
  // that is not its own.
  fs::create_symlink(t.fs() / "ajeno", storage / "app" / "enlace");
  fs::create_hard_link(t.fs() / "otro", storage / "app" / "duro");

  auto ok = plataforma::darAccesoAPHP(datos.string(), env.string(), storage.string());
  ASSERT_TRUE(ok) << ok.error().mensaje();
  struct Esperado {
    fs::path ruta;
    uid_t dueno;
    gid_t grupo;
    unsigned modo;
  };
  for (const auto& e : {Esperado{datos, 0, u->pw_gid, 0710}, Esperado{env, u->pw_uid, u->pw_gid, 0600},
                        Esperado{storage, u->pw_uid, u->pw_gid, 0700}, Esperado{storage / "logs", u->pw_uid, u->pw_gid, 0700},
                        Esperado{storage / "logs" / "laravel.log", u->pw_uid, u->pw_gid, 0600},
                        Esperado{datos / "secretos.json", 0, 0, 0644}, Esperado{t.fs() / "ajeno", 0, 0, 0644},
                        Esperado{t.fs() / "otro", 0, 0, 0644}}) {
    struct stat st {};
    ASSERT_EQ(::stat(e.ruta.c_str(), &st), 0) << e.ruta;
    EXPECT_EQ(st.st_uid, e.dueno) << e.ruta;
    EXPECT_EQ(st.st_gid, e.grupo) << e.ruta;
    EXPECT_EQ(st.st_mode & 07777, e.modo) << e.ruta;
  }

  // A base folder the user cannot pass through: said, never left half working.
  fs::permissions(t.fs(), fs::perms::owner_all, fs::perm_options::replace);
  auto cerrada = plataforma::darAccesoAPHP(datos.string(), env.string(), storage.string());
  fs::permissions(t.fs(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec,
                  fs::perm_options::replace);
  ASSERT_FALSE(cerrada);
  EXPECT_EQ(cerrada.error().mensaje(), "el usuario «puntodeventa» de PHP no puede escribir " + storage.string() +
                                           ": revisa que pueda pasar por las carpetas de encima");
}
