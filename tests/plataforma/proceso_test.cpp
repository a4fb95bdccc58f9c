#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "comun/rutas_fs.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/proceso.hpp"
#include "plataforma/sistema.hpp"
#include "apoyo/temporal.hpp"
#include "apoyo/vivo.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using plataforma::Comando;

namespace {

// A file that cannot be read counts as empty, which lets a loop ask again until the text it wants
// is there.
std::string textoDe(const std::string& ruta) {
  auto t = plataforma::leerArchivo(ruta);
  return t ? *t : "";
}

// On Windows the child's text streams turn each line end into CR LF; without the CR one expected
// text serves everywhere.
std::string sinCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

}  // namespace

TEST(Ejecutar, ArgumentosTalCualSinShell) {
  auto mem = std::make_shared<comun::Memoria>();
  // Each argument is one that a shell or a command line built by hand would change: blanks,
  // nothing at all, quotes, a final backslash, a variable, letters outside ASCII and shell
  // operators. The helper prints each in brackets, so the empty one shows as [].
  auto fin = plataforma::ejecutar(
      Comando{AYUDANTE, {"eco", "con blanco", "", "comillas \"dobles\"", "a\\b\\", "$HOME", "ñandú;|&"}, "", {}, 0}, mem);
  ASSERT_TRUE(fin) << fin.error().mensaje();
  EXPECT_TRUE(fin->bien());
  // The text for an end with status 0; other statuses read "exit status N".
  EXPECT_EQ(fin->texto(), "<nil>");
  // With a single output given, both streams go to it. The helper flushes its output before
  // writing the error, which fixes the order.
  EXPECT_EQ(sinCR(mem->texto()),
            "[con blanco]\n[]\n[comillas \"dobles\"]\n[a\\b\\]\n[$HOME]\n[ñandú;|&]\npor error\n");
}

TEST(Ejecutar, CodigoDeSalidaEntornoYCarpeta) {
  // A status other than 0 is still a result: the call fails only when the child could not be run.
  auto fin = plataforma::ejecutar(Comando{AYUDANTE, {"salir", "7"}, "", {}, 0}, nullptr);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->codigo, 7);
  EXPECT_EQ(fin->texto(), "exit status 7");

  auto mem = std::make_shared<comun::Memoria>();
  ASSERT_TRUE(plataforma::ejecutar(Comando{AYUDANTE, {"entorno", "POS_DATOS"}, "", {"POS_DATOS=C:\\datos", "OTRA=1"}, 0}, mem));
  EXPECT_EQ(sinCR(mem->texto()), "C:\\datos\n");

  CarpetaTemporal t;
  auto mem2 = std::make_shared<comun::Memoria>();
  ASSERT_TRUE(plataforma::ejecutar(Comando{AYUDANTE, {"carpeta"}, t.ruta(), {}, 0}, mem2));
  // The folders are compared as places on disk, not as text, since one folder can have several
  // spellings. The substr cuts the line end: no CR comes before the first line break, so the
  // position found in the raw text also holds in the cleaned one.
  EXPECT_EQ(std::filesystem::equivalent(comun::rutaFS(sinCR(mem2->texto()).substr(0, mem2->texto().find_first_of("\r\n"))), t.fs()), true);
}

TEST(Ejecutar, ProgramaQueNoExisteEsUnError) {
  CarpetaTemporal t;
  auto fin = plataforma::ejecutar(Comando{t / "no-existe", {}, "", {}, 0}, nullptr);
  ASSERT_FALSE(fin);
  EXPECT_NE(fin.error().mensaje().find("no-existe"), std::string::npos) << fin.error().mensaje();
  // The program exists this time; the missing working folder alone must make the start fail.
  auto enCarpetaQueNoExiste = plataforma::ejecutar(Comando{AYUDANTE, {"salir", "0"}, t / "nada", {}, 0}, nullptr);
  EXPECT_FALSE(enCarpetaQueNoExiste);
}

TEST(Hijo, SalidaAUnArchivoYEsperaSinBloquear) {
  CarpetaTemporal t;
  auto archivo = plataforma::abrirParaAgregar(t / "hijo.log");
  ASSERT_TRUE(archivo);
  asio::io_context io;
  auto h = plataforma::Hijo::arrancar(io.get_executor(), Comando{AYUDANTE, {"eco", "uno"}, "", {}, 0}, *archivo);
  ASSERT_TRUE(h);
  // The wait is a coroutine, so it advances only inside run(), which returns once the child has
  // ended. By then the future is ready and get() does not block.
  auto fin = asio::co_spawn(io, (*h)->esperar(), asio::use_future);
  io.run();
  EXPECT_TRUE(fin.get().bien());
  EXPECT_EQ(sinCR(textoDe(t / "hijo.log")), "[uno]\npor error\n");
}

TEST(Hijo, MatarTerminaAlHijoEnseguida) {
  asio::io_context io;
  auto h = plataforma::Hijo::arrancar(io.get_executor(), Comando{AYUDANTE, {"dormir", "60000"}, "", {}, 0}, nullptr);
  ASSERT_TRUE(h);
  auto pid = (*h)->pid();
  EXPECT_TRUE(procesoVivo(pid));
  // Spawned but not yet running: the kill on the next line happens before the loop starts, and the
  // wait must still pick up that end.
  auto fin = asio::co_spawn(io, (*h)->esperar(), asio::use_future);
  (*h)->matar();
  auto inicio = std::chrono::steady_clock::now();
  io.run();
  EXPECT_FALSE(fin.get().bien());
  // Far below the 60 seconds the child would sleep, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 20s);
  EXPECT_FALSE(procesoVivo(pid));
  (*h)->matar();  // after the end: nothing happens
}

TEST(PrepararHijos, MatarAlPadreTerminaASusHijos) {
  // A child of another user too: changing the user clears the parent-death signal, so it must
  // be set after the change.
  std::vector<std::vector<std::string>> casos{{"padre"}};
#ifndef _WIN32
  if (::geteuid() == 0) casos.push_back({"padre", "nobody"});
#endif
  for (const auto& caso : casos) {
    CarpetaTemporal t;
    std::string archivoPid = t / "pid";
    asio::io_context io;
    std::vector<std::string> args{caso[0], archivoPid};
    args.insert(args.end(), caso.begin() + 1, caso.end());
    auto padre = plataforma::Hijo::arrancar(io.get_executor(), Comando{AYUDANTE, args, "", {}, 0}, nullptr);
    ASSERT_TRUE(padre);
    auto limite = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(comun::rutaFS(archivoPid)) && std::chrono::steady_clock::now() < limite)
      std::this_thread::sleep_for(20ms);
    std::int64_t nieto = std::stoll(textoDe(archivoPid));
    ASSERT_TRUE(procesoVivo(nieto));
    (*padre)->matar();  // killed from outside: no chance to clean up
    (*padre)->esperarBloqueando();
    limite = std::chrono::steady_clock::now() + 30s;
    while (procesoVivo(nieto) && std::chrono::steady_clock::now() < limite) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(procesoVivo(nieto)) << caso.size();
  }
}

#ifndef _WIN32
TEST(Ejecutar, ComoOtroUsuario) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  auto salida = std::make_shared<comun::Memoria>();
  auto fin = plataforma::ejecutar({"/bin/sh", {"-c", "id -u; id -g; id -G"}, "", {}, 0, "nobody"}, salida);
  ASSERT_TRUE(fin) << fin.error().mensaje();
  EXPECT_TRUE(fin->bien());
  EXPECT_EQ(salida->texto(), "65534\n65534\n65534\n");  // its own group only, none of root's
  Comando c{"/usr/bin/id", {}, "", {}, 0, "no-existe-este-usuario"};
  auto mal = plataforma::ejecutar(c, salida);
  ASSERT_FALSE(mal);
  EXPECT_EQ(mal.error().mensaje(), "no se pudo arrancar /usr/bin/id: no existe el usuario «no-existe-este-usuario» del sistema");
}
#endif

#ifndef _WIN32
// On Windows the same check runs under Wine from interrupcion_wine.sh: Wine turns a SIGINT to the
// process into the console's Ctrl+C.
TEST(Interrupcion, CtrlCCancelaLaSenal) {
  CarpetaTemporal t;
  auto archivo = plataforma::abrirParaAgregar(t / "salida");
  ASSERT_TRUE(archivo);
  asio::io_context io;
  auto h = plataforma::Hijo::arrancar(io.get_executor(), Comando{AYUDANTE, {"interrumpible"}, "", {}, 0}, *archivo);
  ASSERT_TRUE(h);
  auto limite = std::chrono::steady_clock::now() + 30s;
  while (textoDe(t / "salida") != "listo\n" && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(20ms);
  ::kill(static_cast<pid_t>((*h)->pid()), SIGINT);
  auto fin = (*h)->esperarBloqueando();
  EXPECT_TRUE(fin.bien()) << fin.texto();
  EXPECT_EQ(textoDe(t / "salida"), "listo\ncancelado\n");
}
#endif

TEST(Ejecutar, SalidaYErrorPorSeparado) {
  auto out = std::make_shared<comun::Memoria>();
  auto err = std::make_shared<comun::Memoria>();
  // With a second output given, the error stream goes there and no longer mixes with the first.
  ASSERT_TRUE(plataforma::ejecutar(Comando{AYUDANTE, {"eco", "x"}, "", {}, 0}, out, err));
  EXPECT_EQ(sinCR(out->texto()), "[x]\n");
  EXPECT_EQ(sinCR(err->texto()), "por error\n");
}

TEST(Hijo, EsperaConLimite) {
  asio::io_context io;
  auto h = plataforma::Hijo::arrancar(io.get_executor(), Comando{AYUDANTE, {"dormir", "60000"}, "", {}, 0}, nullptr);
  ASSERT_TRUE(h);
  // Running out of time gives an empty result and leaves the child running, so it can still be
  // killed and waited for again.
  EXPECT_FALSE((*h)->esperarBloqueando(std::chrono::milliseconds(100)));
  (*h)->matar();
  auto fin = (*h)->esperarBloqueando(std::chrono::milliseconds(20000));
  ASSERT_TRUE(fin);
  EXPECT_FALSE(fin->bien());
}

TEST(Hijo, SoloHeredaSusTresFlujos) {
  // A listening socket of ours, inheritable as Asio leaves its sockets, and (POSIX) a plain
  // descriptor without close-on-exec: the child has none of them, only its three streams.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  auto mem = std::make_shared<comun::Memoria>();
#ifdef _WIN32
  // The start names the handles the child may inherit, but Wine does not honour that list: what
  // is checked here is that a socket marked as ours is not inheritable, and so never reaches it.
  auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(a.native_handle()));
  plataforma::sinHerencia(static_cast<std::uintptr_t>(a.native_handle()));
  DWORD banderas = 0;
  ASSERT_TRUE(GetHandleInformation(h, &banderas));
  // The mark must be gone from the handle itself, before any child is started.
  EXPECT_EQ(banderas & HANDLE_FLAG_INHERIT, 0u);
  ASSERT_TRUE(plataforma::ejecutar(Comando{AYUDANTE, {"abiertos", std::to_string(reinterpret_cast<std::uintptr_t>(h))}, "", {}, 0}, mem));
  EXPECT_EQ(sinCR(mem->texto()), "no\n");
#else
  // dup() returns a descriptor without close-on-exec, whatever the original had, so only the start
  // itself can keep it from the child. Being 3 or more, it cannot be confused with the three
  // streams.
  int otro = ::dup(a.native_handle());
  ASSERT_GE(otro, 3);
  ASSERT_TRUE(plataforma::ejecutar(Comando{AYUDANTE, {"abiertos"}, "", {}, 0}, mem));
  // The helper tries every number from 0 to 65535 and lists the open ones, so any descriptor
  // passed on would appear here.
  EXPECT_EQ(mem->texto(), "0 1 2\n");
  ::close(otro);
#endif
}

TEST(Hijo, MatarNoEsperaDetrasDeQuienEspera) {
  // One thread waits for the child (blocking); another ends it: the kill must not wait behind
  // that wait, and the waiting thread then gets the end.
  auto h = plataforma::Hijo::arrancar(Comando{AYUDANTE, {"dormir", "60000"}, "", {}, 0}, nullptr);
  ASSERT_TRUE(h);
  std::shared_ptr<plataforma::Hijo> hijo(std::move(*h));
  auto espera = std::async(std::launch::async, [hijo] { return hijo->esperarBloqueando(); });
  std::this_thread::sleep_for(200ms);
  auto matar = std::async(std::launch::async, [hijo] { hijo->matar(); });
  ASSERT_EQ(matar.wait_for(10s), std::future_status::ready) << "matar waited behind the wait";
  ASSERT_EQ(espera.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(espera.get().bien());
}

#ifdef _WIN32
#include "plataforma/administrador.hpp"
#include "plataforma/instalador.hpp"

// The installer runs alone: "/S" its only argument, no console, and the call does not wait for it.
TEST(InstaladorWine, ArrancaSueltoConBarraSYNoLoEspera) {
  const std::string sigue = std::string(AYUDANTE) + ".sigue", instalado = std::string(AYUDANTE) + ".instalado";
  std::filesystem::remove(sigue);
  std::filesystem::remove(instalado);
  ASSERT_TRUE(plataforma::correrInstalador(AYUDANTE, ""));
  // Returned while the installer still waits for its go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(instalado));
  std::ofstream(sigue) << "";
  for (int i = 0; i < 500 && !std::filesystem::exists(instalado); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string texto;
  {
    std::ifstream in(instalado);
    texto.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(texto, "/S sin consola");
  auto falta = plataforma::correrInstalador(std::string(AYUDANTE) + ".no-existe.exe", "");
  ASSERT_FALSE(falta);
  std::filesystem::remove(sigue);
  std::filesystem::remove(instalado);
}

// A message of Windows' own that our table leaves to the system reaches the console and the log
// as UTF-8 (this test runs with a Spanish locale, as at a shop, whose ANSI code page is 1252).
TEST(TextoDeSistemaWine, LosMensajesDeWindowsVienenEnUTF8) {
  const std::string texto = comun::textoDeSistema(std::error_code(ERROR_SERVICE_ALREADY_RUNNING, std::system_category()));
  EXPECT_EQ(texto, "El servicio ya se est\xC3\xA1 ejecutando");
}
#endif
