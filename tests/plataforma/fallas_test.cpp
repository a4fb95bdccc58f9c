// The system calls that may fail under a shop's load or a full disk, made to fail through the
// seam (plataforma/llamadas.hpp): what the program does then is sound. POSIX: Windows' side
// does not ask the seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include "plataforma/archivos.hpp"
#include "plataforma/escucha.hpp"
#include "plataforma/llamadas.hpp"
#include "plataforma/proceso.hpp"
#include "apoyo/temporal.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using plataforma::Llamada;

namespace {
std::string textoDe(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Whatever a test arms is disarmed when it ends, pass or fail.
struct Desarmar {
  Llamada l;
  ~Desarmar() { plataforma::fallarProximas(l, 0, 0); }
};
}  // namespace

TEST(Fallas, UnArchivoAtomicoQueNoSePuedeGuardarDejaElAnterior) {
  // A full disk when the temporary copy is made or when it is renamed into place: the call says
  // which step failed, the file keeps what it had, and no temporary copy stays in the folder.
  for (auto [llamada, paso] : {std::pair{Llamada::crearTemporal, "crear"}, {Llamada::renombrar, "renombrar"}}) {
    SCOPED_TRACE(paso);
    CarpetaTemporal t;
    const std::string ruta = t / "servidor.json";
    ASSERT_TRUE(plataforma::escribirArchivo(ruta, "{\"viejo\": true}\n", 0600));
    Desarmar d{llamada};
    plataforma::fallarProximas(llamada, ENOSPC);
    auto r = plataforma::escribirArchivo(ruta, "{\"nuevo\": true}\n", 0600);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensaje().rfind(paso, 0), 0u) << r.error().mensaje();
    EXPECT_EQ(textoDe(ruta), "{\"viejo\": true}\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(t.fs()), fs::directory_iterator()), 1) << "only the file itself";
    EXPECT_TRUE(plataforma::escribirArchivo(ruta, "{\"nuevo\": true}\n", 0600)) << "the next attempt goes through";
    EXPECT_EQ(textoDe(ruta), "{\"nuevo\": true}\n");
  }
}

TEST(Fallas, SinDescriptorQueAviseElFinDelHijoIgualSeSabe) {
  // No pidfd for a child (out of descriptors, or an old kernel): its end is still seen, by
  // looking every 50 ms.
  Desarmar d{Llamada::pidfd};
  plataforma::fallarProximas(Llamada::pidfd, EMFILE);
  asio::io_context io;
  auto h = plataforma::Hijo::arrancar(io.get_executor(), plataforma::Comando{"/bin/sh", {"-c", "sleep 0.2; exit 3"}, "", {}, 0},
                                      nullptr);
  ASSERT_TRUE(h) << h.error().mensaje();
  auto fin = asio::co_spawn(io, (*h)->esperar(), asio::use_future);
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(fin.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(fin.get().texto(), "exit status 3");
}

TEST(Fallas, UnEnvioInterrumpidoSeIntentaDeNuevo) {
  // A signal that interrupts a write that does not wait: the write is made again, nothing lost.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket cliente(io), servidor(io);
  cliente.connect(a.local_endpoint());
  a.accept(servidor);
  Desarmar d{Llamada::enviar};
  plataforma::fallarProximas(Llamada::enviar, EINTR, 2);
  const std::string texto = "hola";
  asio::const_buffer pieza(texto.data(), texto.size());
  boost::system::error_code ec;
  EXPECT_EQ(plataforma::enviarSinEsperar(servidor, &pieza, 1, ec), texto.size());
  EXPECT_FALSE(ec) << ec.message();
  std::string leido(texto.size(), '\0');
  asio::read(cliente, asio::buffer(leido));
  EXPECT_EQ(leido, texto);
}
