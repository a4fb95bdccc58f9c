// The service under a real systemd: Debian's systemd booted as PID 1 of private namespaces,
// the built moskela installed as a shop's administrator would, in a base folder whose path
// holds blanks.
#include <gtest/gtest.h>

#include <pwd.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "apoyo/corrida.hpp"
#include "systemd.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lineaDeComandos(const Systemd& sd, const std::string& pid) {
  auto r = sd.en({"cat", "/proc/" + pid + "/cmdline"});
  std::vector<std::string> partes;
  std::string parte;
  for (char ch : r.salida) {
    if (ch == '\0') {
      partes.push_back(parte);
      parte.clear();
    } else {
      parte += ch;
    }
  }
  return partes;
}

std::string ultimaLinea(const fs::path& p) {
  std::ifstream in(p);
  std::string linea, ultima;
  while (std::getline(in, linea))
    if (!linea.empty()) ultima = linea;
  return ultima;
}

// The log's last lines, for a failure's message.
std::string colaDelLog(const fs::path& p, std::size_t lineas = 15) {
  std::ifstream in(p);
  std::deque<std::string> cola;
  for (std::string l; std::getline(in, l);) {
    cola.push_back(l);
    if (cola.size() > lineas) cola.pop_front();
  }
  std::string r = "\n" + p.string() + ":\n";
  for (auto& l : cola) r += l + "\n";
  return r;
}

bool sinHijos(const Systemd& sd) {
  auto p = sd.procesos();
  return p.find("mariadbd") == std::string::npos && p.find("php-cgi") == std::string::npos;
}

}  // namespace

TEST(ServicioSystemd, DeLaInstalacionALaDesinstalacion) {
  if (::geteuid() != 0) GTEST_SKIP() << "booting systemd in namespaces needs root";
  // The installation lives outside /tmp (the booted system has a /tmp of its own) and outside
  // /var/tmp (the service's private /var/tmp hides it).
  const fs::path raiz = fs::path(CARPETA_PRUEBA) / "servicio con blancos";
  const fs::path base = raiz / "Punto de Venta";
  const fs::path datos = base / "datos";
  const std::string programa = (base / "programa" / "moskela").string();
  fs::remove_all(raiz);
  auto hecha = correrPrograma("/bin/bash", {INSTALACION_DEMO, base.string(), MOSKELA}, "/");
  ASSERT_EQ(hecha.codigo, 0) << hecha.error;

  Systemd sd;
  ASSERT_TRUE(sd.listo()) << "systemd did not boot";
  // Its control groups are a subtree of its own (a stop inside never signals another system's
  // processes), and from inside that subtree is the whole tree.
  EXPECT_NE(sd.gruposVistosDeFuera().find(":/moskela-pruebas-"), std::string::npos) << sd.gruposVistosDeFuera();
  EXPECT_EQ(sd.en({"grep", "-c", "moskela-pruebas", "/proc/1/cgroup"}).salida, "0\n");

  // ufw active inside, on a copy of its settings (the host's stay as they are), with a rule of
  // ours left by an earlier installation on another port.
  auto ufw = sd.en({"bash", "-c",
                    "mkdir -p /run/ufw-copia && cp -a /etc/ufw/. /run/ufw-copia/ && mount --bind /run/ufw-copia /etc/ufw"
                    " && ufw --force enable && ufw allow 9999/tcp comment 'Punto de venta'"});
  ASSERT_EQ(ufw.codigo, 0) << ufw.salida << ufw.error;
  auto reglas = [&] {
    std::vector<std::string> nuestras;
    std::istringstream in(sd.en({"ufw", "status"}).salida);
    for (std::string l; std::getline(in, l);)
      if (l.find("# Punto de venta") != std::string::npos) {
        std::string sinBlancos;
        for (std::size_t i = 0; i < l.size(); ++i)
          if (l[i] != ' ' || (i > 0 && l[i - 1] != ' ')) sinBlancos += l[i];
        nuestras.push_back(sinBlancos);
      }
    return nuestras;
  };
  const std::vector<std::string> abiertas = {
      "8080/tcp ALLOW Anywhere # Punto de venta",
      "17778/udp ALLOW Anywhere # Punto de venta (búsqueda de las cajas)",
      "8080/tcp (v6) ALLOW Anywhere (v6) # Punto de venta",
      "17778/udp (v6) ALLOW Anywhere (v6) # Punto de venta (búsqueda de las cajas)",
  };

  // instalar: the first installation, then the service, running.
  auto r = sd.en({programa, "instalar"});
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  EXPECT_NE(r.salida.find("Listo. El punto de venta queda en http://localhost:8080\n"), std::string::npos) << r.salida;
  EXPECT_EQ(sd.propiedad("ActiveState"), "active");
  EXPECT_EQ(reglas(), abiertas);
  auto v = sd.en({"systemd-analyze", "verify", "PuntoDeVenta.service"});
  EXPECT_EQ(v.codigo, 0) << v.salida << v.error;
  EXPECT_EQ(v.error, "");
  // The command line splits back into the same four parts, the blanks of the folder included.
  EXPECT_EQ(lineaDeComandos(sd, sd.propiedad("MainPID")),
            (std::vector<std::string>{programa, "correr", "--carpeta", base.string()}));
  // "Listo" only once the port answers: at once, without waiting.
  auto sirve = [&] { return sd.en({programa, "estado"}).salida.find("\nSalud: ") != std::string::npos; };
  ASSERT_TRUE(sirve()) << sd.en({programa, "estado"}).salida << ultimaLinea(datos / "logs" / "servidor.log");
  EXPECT_NE(sd.en({programa, "estado"}).salida.find("Servicio: funcionando\n"), std::string::npos);

  // The data folder: root's, but for what the application's own user needs (to pass through
  // it, its environment file and its storage); the PHP workers run as that user, which cannot
  // read the secrets, the keys or the backups.
  struct passwd* php = ::getpwnam("puntodeventa");
  ASSERT_NE(php, nullptr);
  struct Permiso {
    fs::path ruta;
    uid_t dueno;
    unsigned modo;
  };
  for (const auto& p : {Permiso{datos, 0, 0710}, Permiso{datos / "logs", 0, 0700}, Permiso{datos / "servidor.json", 0, 0600},
                        Permiso{datos / "secretos.json", 0, 0600}, Permiso{datos / "tls", 0, 0700},
                        Permiso{datos / ".env", php->pw_uid, 0600}, Permiso{datos / "storage", php->pw_uid, 0700},
                        Permiso{datos / "storage" / "logs", php->pw_uid, 0700}}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.ruta.c_str(), &st), 0) << p.ruta;
    EXPECT_EQ(st.st_uid, p.dueno) << p.ruta;
    EXPECT_EQ(st.st_mode & 07777, p.modo) << p.ruta;
  }
  EXPECT_EQ(sd.en({"pgrep", "-c", "-x", "-u", "puntodeventa", "php-cgi"}).salida, "4\n");
  EXPECT_EQ(sd.en({"pgrep", "-c", "-x", "-u", "root", "php-cgi"}).salida, "0\n");
  for (const auto& ajeno : {datos / "secretos.json", datos / "tls" / "autoridad.key", datos / "respaldos"})
    EXPECT_NE(sd.en({"setpriv", "--reuid=puntodeventa", "--regid=puntodeventa", "--clear-groups", "test", "-r", ajeno.string()}).codigo, 0)
        << ajeno;

  // A second instalar, from a program elsewhere: one unit, the second run's command line.
  const std::string otro = (base / "programa" / "moskela nuevo").string();
  fs::copy_file(programa, otro);
  r = sd.en({otro, "instalar", "--carpeta", base.string()});
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  auto unidades = sd.en({"ls", "/etc/systemd/system"}).salida;
  EXPECT_EQ(unidades.find("PuntoDeVenta.service"), unidades.rfind("PuntoDeVenta.service")) << unidades;
  EXPECT_EQ(lineaDeComandos(sd, sd.propiedad("MainPID")),
            (std::vector<std::string>{otro, "correr", "--carpeta", base.string()}));
  ASSERT_TRUE(dentroDe(60s, sirve));
  EXPECT_EQ(reglas(), abiertas);

  // detener: an orderly stop, nothing left running.
  r = sd.en({programa, "detener"});
  EXPECT_EQ(r.codigo, 0) << r.error;
  EXPECT_EQ(r.salida, "");
  EXPECT_NE(ultimaLinea(datos / "logs" / "servidor.log").find("Detenido."), std::string::npos);
  EXPECT_TRUE(sinHijos(sd)) << sd.procesos();
  EXPECT_NE(sd.en({programa, "estado"}).salida.find("Servicio: detenido\n"), std::string::npos);

  // iniciar brings it back, and says so once the port answers.
  r = sd.en({programa, "iniciar"});
  EXPECT_EQ(r.codigo, 0) << r.error << colaDelLog(datos / "logs" / "servidor.log");
  EXPECT_EQ(r.salida, "El punto de venta está en marcha en http://localhost:8080\n");
  ASSERT_TRUE(sirve());

  // SIGHUP to the whole service, as `systemctl kill` sends it (logrotate's habit): the logs are
  // opened again by their names, and the same service runs on with the same children.
  const fs::path logs = datos / "logs";
  const std::string principal = sd.propiedad("MainPID");
  const std::string trabajadores = sd.en({"pgrep", "-d,", "-x", "php-cgi"}).salida;
  fs::rename(logs / "servidor.log", logs / "servidor.log.rotado");
  ASSERT_EQ(sd.en({"systemctl", "kill", "-s", "HUP", "PuntoDeVenta"}).codigo, 0);
  EXPECT_TRUE(dentroDe(10s, [&] { return leerTodo(logs / "servidor.log").find("Logs abiertos de nuevo.") != std::string::npos; }))
      << leerTodo(logs / "servidor.log.rotado");
  EXPECT_EQ(sd.propiedad("ActiveState"), "active");
  EXPECT_EQ(sd.propiedad("MainPID"), principal);
  EXPECT_EQ(sd.en({"pgrep", "-d,", "-x", "php-cgi"}).salida, trabajadores);
  EXPECT_TRUE(sirve());
  // The reload sends the same, and MariaDB opens its own log again too.
  fs::rename(logs / "base.log", logs / "base.log.rotado");
  r = sd.en({"systemctl", "reload", "PuntoDeVenta"});
  EXPECT_EQ(r.codigo, 0) << r.error << sd.en({"journalctl", "-n", "40", "--no-pager"}).salida;
  EXPECT_TRUE(dentroDe(30s, [&] { return fs::exists(logs / "base.log"); })) << colaDelLog(logs / "servidor.log");
  EXPECT_EQ(sd.propiedad("MainPID"), principal);

  // The server's own lines reach the journal with their priorities: a database that dies and
  // is brought back is a warning there; the start is information only.
  ASSERT_EQ(sd.en({"pkill", "-KILL", "-x", "mariadbd"}).codigo, 0);
  auto avisos = [&] { return sd.en({"journalctl", "-u", "PuntoDeVenta", "-p", "warning", "-o", "cat", "--no-pager"}).salida; };
  EXPECT_TRUE(dentroDe(20s, [&] { return avisos().find("La base terminó (") != std::string::npos; })) << avisos();
  EXPECT_EQ(avisos().find("Listo: el punto de venta"), std::string::npos) << avisos();
  const auto todo = sd.en({"journalctl", "-u", "PuntoDeVenta", "-o", "cat", "--no-pager"}).salida;
  EXPECT_NE(todo.find("\nListo: el punto de venta está en http://localhost:8080\n"), std::string::npos) << todo;
  ASSERT_TRUE(dentroDe(60s, sirve));

  // The main process killed: its children go with it, and systemd has it serving again.
  const std::string muerto = sd.propiedad("MainPID");
  ASSERT_EQ(sd.en({"kill", "-KILL", muerto}).codigo, 0);
  EXPECT_TRUE(dentroDe(3s, [&] { return sinHijos(sd); })) << sd.procesos();
  EXPECT_TRUE(dentroDe(30s, sirve)) << ultimaLinea(datos / "logs" / "servidor.log");
  EXPECT_NE(sd.propiedad("MainPID"), muerto);

  // Runs that cannot start end with their own codes, in the log and in the journal.
  ASSERT_EQ(sd.en({programa, "detener"}).codigo, 0);
  struct Falla {
    std::string caso;
    std::function<void()> preparar, deshacer;
    std::string codigo, mensaje;
    bool enLaBitacora;
  };
  const fs::path config = datos / "servidor.json", secretos = datos / "secretos.json";
  const std::string guardado = leerTodo(config);
  std::vector<Falla> fallas = {
      {"servidor.json que no es JSON", [&] { std::ofstream(config) << "{no es json"; },
       [&] { std::ofstream(config) << guardado; }, "1", "Punto de venta: " + config.string() + " no es un JSON válido: ",
       false},
      {"sin secretos", [&] { fs::rename(secretos, datos / "secretos.aparte"); },
       [&] { fs::rename(datos / "secretos.aparte", secretos); }, "2",
       "Punto de venta: falta " + secretos.string() + ": corre primero la instalación (moskela instalar)", true},
      {"puerto web ocupado",
       [&] {
         sd.en({"systemd-run", "-q", "--unit=ocupa", "python3", "-c",
                "import socket,time\ns=socket.socket()\ns.bind(('0.0.0.0',8080))\ns.listen()\ntime.sleep(600)"});
         std::this_thread::sleep_for(500ms);
       },
       [&] { sd.en({"systemctl", "stop", "ocupa"}); }, "3", "Punto de venta: el puerto 8080 ya lo usa otro programa", true},
  };
  for (const auto& f : fallas) {
    SCOPED_TRACE(f.caso);
    f.preparar();
    auto inicio = sd.en({"systemctl", "show", "-p", "InvocationID", "--value", "PuntoDeVenta.service"}).salida;
    r = sd.en({"systemctl", "start", "--no-block", "PuntoDeVenta.service"});
    EXPECT_TRUE(dentroDe(30s, [&] { return sd.propiedad("ExecMainStatus") == f.codigo; }))
        << sd.propiedad("ExecMainStatus") << " " << sd.propiedad("ActiveState");
    EXPECT_EQ(sd.propiedad("SubState"), "auto-restart");
    auto diario = sd.en({"journalctl", "-t", "PuntoDeVenta", "-o", "cat", "--no-pager"}).salida;
    EXPECT_NE(diario.find(f.mensaje), std::string::npos) << diario;
    if (f.enLaBitacora) {
      EXPECT_EQ(ultimaLinea(datos / "logs" / "servidor.log").rfind("Error: " + f.mensaje.substr(16), 0), 0u)
          << ultimaLinea(datos / "logs" / "servidor.log");
    }
    ASSERT_EQ(sd.en({programa, "detener"}).codigo, 0);
    f.deshacer();
  }

  // Without root's rights, the commands say so.
  r = sd.en({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", otro, "detener", "--carpeta", base.string()});
  EXPECT_EQ(r.codigo, 1);
  EXPECT_EQ(r.error, "Error: hay que abrirlo como administrador (con sudo)\n");

  // desinstalar: the unit goes, the data stays.
  r = sd.en({programa, "desinstalar"});
  EXPECT_EQ(r.codigo, 0) << r.error;
  EXPECT_EQ(r.salida, "Se quitó el servicio. Los datos se quedaron en " + datos.string() + "\n");
  EXPECT_EQ(sd.en({"test", "-e", "/etc/systemd/system/PuntoDeVenta.service"}).codigo, 1);
  EXPECT_TRUE(fs::exists(datos / "secretos.json"));
  EXPECT_EQ(reglas(), std::vector<std::string>{});
  EXPECT_TRUE(sinHijos(sd));
  EXPECT_NE(sd.en({programa, "estado"}).salida.find("Servicio: no instalado\n"), std::string::npos);
  r = sd.en({programa, "detener"});
  EXPECT_EQ(r.codigo, 0);
  EXPECT_EQ(r.salida + r.error, "");
  r = sd.en({programa, "iniciar"});
  EXPECT_EQ(r.codigo, 1);
  EXPECT_EQ(r.error, "Error: el servicio no está instalado\n");
  fs::remove_all(raiz);
}
