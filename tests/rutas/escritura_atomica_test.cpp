// A crash at every step of writing the files the system keeps whole (servidor.json,
// secretos.json, .env, the update state): each time the file reads as the old version or the
// new one, never torn. The process ends itself, in a child of the test, just before its n-th
// call that changes files (this binary's own definitions of those calls stand in front of
// libc's, which they call otherwise).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "actualizar/estado.hpp"
#include "instalar/entorno.hpp"
#include "rutas/configuracion.hpp"
#include "apoyo/temporal.hpp"

namespace {

int limite = 0;  // 0: no crash; otherwise the process ends before this call
int llamadas = 0;

void paso() {
  if (limite > 0 && ++llamadas >= limite) _exit(77);
}

template <typename F>
F real(const char* nombre) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, nombre));
}

}  // namespace

extern "C" {
ssize_t write(int fd, const void* b, size_t n) {
  paso();
  return real<ssize_t (*)(int, const void*, size_t)>("write")(fd, b, n);
}
int fsync(int fd) {
  paso();
  return real<int (*)(int)>("fsync")(fd);
}
int close(int fd) {
  paso();
  return real<int (*)(int)>("close")(fd);
}
int rename(const char* a, const char* b) {
  paso();
  return real<int (*)(const char*, const char*)>("rename")(a, b);
}
int fchmod(int fd, mode_t m) {
  paso();
  return real<int (*)(int, mode_t)>("fchmod")(fd, m);
}
int mkostemp(char* plantilla, int banderas) {
  paso();
  return real<int (*)(char*, int)>("mkostemp")(plantilla, banderas);
}
int unlink(const char* p) {
  paso();
  return real<int (*)(const char*)>("unlink")(p);
}
}

namespace {

std::string leer(const std::string& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

/// Runs `f` in a child that ends itself just before its n-th call that changes files; whether
/// it was cut there (rather than ending before it).
bool cortadoEn(int n, const std::function<void()>& f) {
  pid_t hijo = fork();
  if (hijo == 0) {
    limite = n;
    f();
    _exit(0);
  }
  int estado = 0;
  waitpid(hijo, &estado, 0);
  return WIFEXITED(estado) && WEXITSTATUS(estado) == 77;
}

}  // namespace

TEST(EscrituraAtomica, CadaArchivoEsElViejoOElNuevoTrasUnaCaidaEnCualquierPaso) {
  CarpetaTemporal t;
  rutas::Configuracion vieja, nueva;
  vieja.PuertoWeb = 8080;
  nueva.PuertoWeb = 8181;
  nueva.Nube = "https://otra.nube";
  rutas::Secretos sv{"raiz-vieja", "clave-vieja"}, sn{"raiz-nueva", "clave-nueva"};
  rutas::Rutas r = rutas::nuevasRutas(t.ruta(), vieja);
  actualizar::Actualizador a;
  a.rutas = r;
  a.actual = "1.0";
  std::filesystem::create_directories(std::filesystem::path(actualizar::archivoEstado(r)).parent_path());

  struct Caso {
    std::string nombre, ruta;
    std::function<void(bool nueva)> escribir;
  };
  const Caso casos[] = {
      {"servidor.json", t / "servidor.json",
       [&](bool n) { (void)rutas::guardarJSON(t / "servidor.json", rutas::jsonDe(n ? nueva : vieja)); }},
      {"secretos.json", t / "secretos.json",
       [&](bool n) { (void)rutas::guardarJSON(t / "secretos.json", rutas::jsonDe(n ? sn : sv)); }},
      {".env", t / ".env", [&](bool n) { (void)instalar::prepararEnv(t / ".env", n ? sn : sv, n ? nueva : vieja); }},
      {"actualizacion.json", actualizar::archivoEstado(r),
       [&](bool n) {
         actualizar::EstadoActualizacion e;
         e.Estado = n ? "lista" : "al_dia";
         e.Disponible = n ? "1.1" : "";
         a.guardarEstado(e);
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Both versions as uncut runs write them.
    c.escribir(true);
    const std::string nuevaEntera = leer(c.ruta);
    c.escribir(false);
    const std::string vieja = leer(c.ruta);
    ASSERT_NE(vieja, nuevaEntera);
    int n = 1;
    for (; n <= 100 && cortadoEn(n, [&] { c.escribir(true); }); ++n) {
      const std::string hay = leer(c.ruta);
      EXPECT_TRUE(hay == vieja || hay == nuevaEntera) << "cut before step " << n << ", it holds:\n" << hay;
      c.escribir(false);  // the old one back for the next step
    }
    EXPECT_GE(n, 6) << "the writing's steps were not all seen";
    EXPECT_LE(n, 100);
    EXPECT_EQ(leer(c.ruta), nuevaEntera) << "an uncut run writes the new version";
  }
}

// The harness itself: a writer that truncates the file and writes it in two pieces is caught
// leaving a torn file.
TEST(EscrituraAtomica, UnaEscrituraEnSitioSeVeRota) {
  CarpetaTemporal t;
  const std::string ruta = t / "ingenuo.json";
  auto escribir = [&](bool nueva) {
    const std::string texto = nueva ? "{\"puerto_web\": 8181}" : "{\"puerto_web\": 8080, \"viejo\": true}";
    int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::write(fd, texto.data(), 10), 10);
    ASSERT_EQ(::write(fd, texto.data() + 10, texto.size() - 10), static_cast<ssize_t>(texto.size() - 10));
    ::close(fd);
  };
  escribir(false);
  const std::string vieja = leer(ruta);
  bool rota = false;
  for (int n = 1; n <= 10 && cortadoEn(n, [&] { escribir(true); }); ++n) {
    const std::string hay = leer(ruta);
    rota = rota || (hay != vieja && hay != "{\"puerto_web\": 8181}");
    escribir(false);
  }
  EXPECT_TRUE(rota);
}
