// Updates end to end under a real systemd: a shop's server installed from the project's own
// package, linked to a cloud of the test's own (on the namespace's loopback), updated by the
// package of the next version, and brought back by the rescue when a package leaves it stopped.
// dpkg's database, /usr/share and /opt are layers of the namespace's own: the host's stay as
// they are.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "apoyo/corrida.hpp"
#include "systemd.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kPrograma = std::string(BASE_PAQUETE) + "/programa/moskela";
const std::string kDatos = std::string(BASE_PAQUETE) + "/datos";
const std::string kCanal = "instaladores/linux/";

Corrida sh(const std::string& guion) { return correrPrograma("/bin/sh", {"-c", guion}, "/"); }

/// The project's package of one of the test's builds, made by CPack from this build.
fs::path paquete(const fs::path& destino, const std::string& version) {
  const std::string componente = "prueba_" + std::regex_replace(version, std::regex("\\."), "_");
  auto r = correrPrograma("/usr/bin/cpack",
                          {"--config", std::string(CONSTRUCCION) + "/CPackConfig.cmake", "-B", destino.string(),
                           "-D", "CPACK_INSTALL_CMAKE_PROJECTS=" CONSTRUCCION ";moskela;contenido;/;" CONSTRUCCION ";moskela;" + componente + ";/",
                           "-D", "CPACK_PACKAGE_VERSION=" + version, "-D",
                           "CPACK_PACKAGE_FILE_NAME=InstalarPuntoDeVenta-" + version},
                          destino);
  EXPECT_EQ(r.codigo, 0) << r.salida << r.error;
  return destino / ("InstalarPuntoDeVenta-" + version + ".deb");
}

/// Another version made from a package: the same files, the version `version`, and `postinst`
/// as its script after the installation when one is given.
fs::path derivado(const fs::path& de, const fs::path& destino, const std::string& version, const std::string& postinst,
                  const std::string& preinst = "") {
  const fs::path arbol = destino / ("arbol-" + version);
  fs::remove_all(arbol);
  const fs::path deb = destino / ("InstalarPuntoDeVenta-" + version + ".deb");
  std::string guion = "set -e; dpkg-deb -R '" + de.string() + "' '" + arbol.string() + "'; sed -i 's/^Version: .*/Version: " +
                      version + "/' '" + arbol.string() + "/DEBIAN/control'";
  if (!postinst.empty())
    guion += "; printf '%s' '" + postinst + "' > '" + arbol.string() + "/DEBIAN/postinst'";
  if (!preinst.empty())
    guion += "; printf '%s' '" + preinst + "' > '" + arbol.string() + "/DEBIAN/preinst'; chmod 755 '" + arbol.string() +
             "/DEBIAN/preinst'";
  guion += "; dpkg-deb --root-owner-group -b '" + arbol.string() + "' '" + deb.string() + "' >/dev/null";
  auto r = sh(guion);
  EXPECT_EQ(r.codigo, 0) << r.salida << r.error;
  return deb;
}

/// Publishes a package in the cloud's folder: the installer, its manifest and the manifest's
/// signature with the key the test's builds trust.
void publicar(const fs::path& nube, const fs::path& deb, const std::string& version) {
  const fs::path canal = nube / kCanal;
  fs::create_directories(canal);
  fs::copy_file(deb, canal / deb.filename(), fs::copy_options::overwrite_existing);
  auto sha = sh("sha256sum '" + deb.string() + "' | cut -d' ' -f1");
  ASSERT_EQ(sha.codigo, 0);
  sha.salida.pop_back();
  std::ofstream(canal / "version.json")
      << R"({"version": ")" << version << R"(", "archivo": ")" << deb.filename().string() << R"(", "sha256": ")" << sha.salida
      << R"(", "tamano": )" << fs::file_size(deb) << R"(, "publicado": "2026-12-17"})";
  auto firma = sh("openssl pkeyutl -sign -rawin -inkey '" CLAVE_DE_PRUEBA "' -in '" + (canal / "version.json").string() +
                  "' | base64 -w0 > '" + (canal / "version.json.firma").string() + "'");
  ASSERT_EQ(firma.codigo, 0) << firma.error;
}

std::string campo(const std::string& json, const std::string& clave) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + clave + "\"\\s*:\\s*\"([^\"]*)\""))) return m[1];
  return "";
}

}  // namespace

TEST(ActualizarSystemd, DeUnaVersionALaSiguienteYElRescate) {
  if (::geteuid() != 0) GTEST_SKIP() << "booting systemd in namespaces needs root";
  // Outside /tmp: the booted system has a /tmp of its own.
  const fs::path carpeta = fs::path(CARPETA_PRUEBA) / "actualizar";
  const fs::path paquetes = carpeta / "paquetes", nube = carpeta / "nube";
  fs::remove_all(carpeta);
  fs::create_directories(paquetes);
  fs::create_directories(nube);
  const fs::path a = paquete(paquetes, "9.1.0"), b = paquete(paquetes, "9.2.0");
  // C: the next version's package, but one that leaves the service stopped and disabled.
  const fs::path c = derivado(b, paquetes, "9.3.0", "#!/bin/sh\nsystemctl disable --now PuntoDeVenta.service\nexit 0\n");
  // D: an ordinary package, for the backup that fails.
  const fs::path d = derivado(b, paquetes, "9.4.0", "");
  // E: slow (its first script waits 45 s, while the old program still runs) and, like C, it
  // leaves the service stopped and disabled.
  const fs::path e = derivado(b, paquetes, "9.5.0", "#!/bin/sh\nsystemctl disable --now PuntoDeVenta.service\nexit 0\n",
                              "#!/bin/sh\nsleep 45\nexit 0\n");
  // An attacker's package, signed by nobody: its script leaves a mark if it ever runs.
  const fs::path x = derivado(b, paquetes, "6.6.6", "#!/bin/sh\ntouch /run/atacado\nexit 0\n");

  Systemd sd;
  ASSERT_TRUE(sd.listo()) << "systemd did not boot";
  auto capas = sd.en({"bash", "-c",
                      "set -e; for d in us usw dp dpw; do mkdir -p /run/capa/$d; done"
                      "; mount -t overlay overlay -o lowerdir=/usr/share,upperdir=/run/capa/us,workdir=/run/capa/usw /usr/share"
                      "; mount -t overlay overlay -o lowerdir=/var/lib/dpkg,upperdir=/run/capa/dp,workdir=/run/capa/dpw /var/lib/dpkg"
                      "; mount -t tmpfs tmpfs /opt"
                      "; touch /run/capa/dpkg.log; if [ -e /var/log/dpkg.log ]; then mount --bind /run/capa/dpkg.log /var/log/dpkg.log; fi"
                      // A container's policy-rc.d forbids every start and stop by maintainer
                      // scripts; a shop's computer has none.
                      "; if [ -e /usr/sbin/policy-rc.d ]; then printf '#!/bin/sh\\nexit 0\\n' >/run/capa/policy-rc.d"
                      "; chmod 755 /run/capa/policy-rc.d; mount --bind /run/capa/policy-rc.d /usr/sbin/policy-rc.d; fi"});
  ASSERT_EQ(capas.codigo, 0) << capas.error;

  // Version A, installed from its package as an administrator would, then registered.
  auto r = sd.en({"dpkg", "-i", a.string()});
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  EXPECT_NE(r.salida.find("Para terminar, ejecuta: sudo " + kPrograma + " instalar"), std::string::npos) << r.salida;
  r = sd.en({kPrograma, "instalar"});
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  auto servicio = [&] { return sd.en({kPrograma, "estado"}).salida; };
  auto sirve = [&] { return servicio().find("\nSalud: ") != std::string::npos; };
  ASSERT_TRUE(dentroDe(90s, sirve)) << servicio();
  EXPECT_EQ(sd.en({kPrograma, "version"}).salida, "9.1.0\n");

  // The cloud on the namespace's loopback; the server linked to it, and a rescue every minute.
  r = sd.en({"systemd-run", "--unit=nube", "--quiet", "python3", "-m", "http.server", "8099", "--bind", "127.0.0.1",
             "--directory", nube.string()});
  ASSERT_EQ(r.codigo, 0) << r.error;
  r = sd.en({"bash", "-c",
             "set -e; sed -i '/^POS_NUBE_URL=/d' " + kDatos + "/.env; echo 'POS_NUBE_URL=http://127.0.0.1:8099/' >> " + kDatos +
                 "/.env; sed -i 's/^{/{\"minutos_rescate\": 1, /' " + kDatos + "/servidor.json; systemctl restart PuntoDeVenta"});
  ASSERT_EQ(r.codigo, 0) << r.error;
  ASSERT_TRUE(dentroDe(90s, sirve)) << servicio();

  // /opt is the namespace's own: its files are read and written from inside.
  auto leer = [&](const std::string& ruta) { return sd.en({"cat", ruta}).salida; };
  auto bitacora = [&] { return leer(kDatos + "/logs/servidor.log") + leer(kDatos + "/logs/instalacion.log"); };

  // A sale, which every update must leave as it is.
  auto venta = sd.en({"curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "-H", "Accept: application/json",
                      "-d", R"({"producto_id": 1, "cantidad": 3})", "http://127.0.0.1:8080/api/ventas"});
  ASSERT_NE(venta.salida.find("\"id\":"), std::string::npos) << venta.salida << venta.error;
  auto ventas = [&] { return sd.en({"curl", "-sS", "http://127.0.0.1:8080/api/ventas"}).salida; };
  const std::string antes = ventas();
  ASSERT_EQ(sd.en({"sh", "-c", "echo no se toca > " + kDatos + "/nota-de-la-tienda.txt"}).codigo, 0);

  auto estado = [&] { return leer(kDatos + "/storage/app/actualizacion.json"); };
  auto timerActivo = [&] { return sd.en({"systemctl", "is-active", "--quiet", "PuntoDeVenta-rescate.timer"}).codigo == 0; };
  auto respaldos = [&] { return sd.en({"sh", "-c", "ls " + kDatos + "/respaldos 2>/dev/null | wc -l"}).salida; };
  const int respaldosAntes = std::stoi(respaldos());

  // B published; asked for at once.
  publicar(nube, b, "9.2.0");
  const std::string pidA = sd.propiedad("MainPID");
  r = sd.en({kPrograma, "actualizar"});
  ASSERT_EQ(r.codigo, 0) << r.error;
  EXPECT_TRUE(dentroDe(180s, [&] { return campo(estado(), "estado") == "al_dia" && campo(estado(), "instalada") == "9.2.0"; }))
      << estado() << bitacora();
  EXPECT_EQ(campo(estado(), "detalle").rfind("Actualizado el ", 0), 0u) << estado();
  EXPECT_EQ(campo(estado(), "intento"), "9.2.0");
  EXPECT_NE(sd.propiedad("MainPID"), pidA);
  EXPECT_EQ(sd.en({kPrograma, "version"}).salida, "9.2.0\n");
  // The new program runs from the package's configuration step, before dpkg has ended, and
  // dpkg-query takes no lock: read while dpkg rewrites its database at the end, it can see the
  // old status file and the journal already emptied, so the version before. The record is read
  // once the installation's unit is gone.
  EXPECT_TRUE(dentroDe(60s, [&] { return sd.en({"systemctl", "is-active", "--quiet", "PuntoDeVenta-instalacion.service"}).codigo != 0; }));
  EXPECT_EQ(sd.en({"dpkg-query", "-W", "-f", "${Version}", "puntodeventa"}).salida, "9.2.0")
      << sd.en({"dpkg", "-s", "puntodeventa"}).salida << bitacora();
  EXPECT_FALSE(timerActivo());
  EXPECT_EQ(sd.en({"ls", "-A", kDatos + "/actualizaciones"}).salida, "");
  EXPECT_EQ(std::stoi(respaldos()), respaldosAntes + 1);
  ASSERT_TRUE(dentroDe(90s, sirve)) << servicio();
  EXPECT_EQ(ventas(), antes);
  EXPECT_EQ(leer(kDatos + "/nota-de-la-tienda.txt"), "no se toca\n");
  const std::string log = bitacora();
  for (const char* linea : {"Pidieron actualizar ahora.", "Instalando la versión 9.2.0: primero un respaldo de la base…",
                            "Instalador de la versión 9.2.0 en marcha: el servicio se reinicia en un momento.",
                            "Actualizado a la versión 9.2.0."})
    EXPECT_NE(log.find(linea), std::string::npos) << linea << "\n" << log;

  // C leaves the service stopped and disabled: the rescue (every minute here) brings it back.
  publicar(nube, c, "9.3.0");
  r = sd.en({kPrograma, "actualizar"});
  ASSERT_EQ(r.codigo, 0) << r.error;
  EXPECT_TRUE(dentroDe(180s, [&] { return sd.en({"dpkg-query", "-W", "-f", "${Version}", "puntodeventa"}).salida == "9.3.0"; }));
  EXPECT_TRUE(dentroDe(60s, [&] { return sd.propiedad("ActiveState") == "inactive"; })) << sd.propiedad("ActiveState");
  EXPECT_TRUE(timerActivo());
  EXPECT_TRUE(dentroDe(150s, [&] { return campo(estado(), "estado") == "fallo"; })) << estado() << bitacora();
  EXPECT_EQ(sd.propiedad("ActiveState"), "active");
  EXPECT_EQ(sd.en({"systemctl", "is-enabled", "PuntoDeVenta.service"}).salida, "enabled\n");
  EXPECT_EQ(campo(estado(), "detalle"),
            "La instalación de la versión 9.3.0 no se completó; se vuelve a intentar en la próxima madrugada.");
  EXPECT_EQ(campo(estado(), "instalada"), "9.2.0");
  EXPECT_FALSE(timerActivo());
  EXPECT_NE(bitacora().find("La actualización a la versión 9.3.0 no quedó instalada: sigue la 9.2.0."), std::string::npos);
  ASSERT_TRUE(dentroDe(90s, sirve)) << servicio();
  EXPECT_EQ(ventas(), antes);

  // A signed manifest whose version carries control characters: refused, and nothing of it
  // reaches the log.
  publicar(nube, d, "9.6.0\\n\\u001b[31mROJO\\u001b[0m");
  r = sd.en({kPrograma, "actualizar"});
  ASSERT_EQ(r.codigo, 0) << r.error;
  EXPECT_TRUE(dentroDe(150s, [&] { return campo(estado(), "detalle") == "el manifiesto de la actualización viene incompleto"; }))
      << estado() << bitacora();
  EXPECT_EQ(campo(estado(), "estado"), "fallo");
  EXPECT_EQ(bitacora().find('\x1b'), std::string::npos);
  EXPECT_EQ(bitacora().find("ROJO"), std::string::npos);

  // A forged state file in the application's storage, naming the attacker's package with its
  // digest: asked for at once (the cloud's check fails, so the "lista" stays), nothing runs.
  auto shaX = sh("sha256sum '" + x.string() + "' | cut -d' ' -f1");
  shaX.salida.pop_back();
  ASSERT_EQ(sd.en({"sh", "-c",
                   "printf '%s' '{\"instalada\": \"9.2.0\", \"estado\": \"lista\", \"disponible\": \"6.6.6\", \"archivo\": \"" +
                       x.string() + "\", \"sha256\": \"" + shaX.salida + "\", \"se_instala\": \"03:30\"}' > " + kDatos +
                       "/storage/app/actualizacion.json"})
                .codigo,
            0);
  r = sd.en({kPrograma, "actualizar"});
  ASSERT_EQ(r.codigo, 0) << r.error;
  EXPECT_TRUE(dentroDe(150s, [&] { return campo(estado(), "intento") == "6.6.6"; })) << estado() << bitacora();
  EXPECT_EQ(campo(estado(), "estado"), "fallo");
  EXPECT_EQ(campo(estado(), "detalle"), "el estado de la actualización no es el de su manifiesto firmado: no se instala");
  EXPECT_NE(sd.en({"test", "-e", "/run/atacado"}).codigo, 0) << "the attacker's script ran";
  EXPECT_EQ(sd.en({"dpkg-query", "-W", "-f", "${Version}", "puntodeventa"}).salida, "9.3.0");
  EXPECT_FALSE(timerActivo());
  EXPECT_TRUE(sirve());

  // E: the server is killed while the slow installation runs. systemd starts the old program
  // again, which leaves the rescue and the state alone until the installation has ended; the
  // package then leaves the service stopped, the rescue brings it back, and only then is the
  // outcome settled.
  publicar(nube, e, "9.5.0");
  r = sd.en({kPrograma, "actualizar"});
  ASSERT_EQ(r.codigo, 0) << r.error;
  auto instalando = [&] { return sd.en({"systemctl", "is-active", "--quiet", "PuntoDeVenta-instalacion.service"}).codigo == 0; };
  ASSERT_TRUE(dentroDe(150s, instalando)) << estado() << bitacora();
  const std::string pidViejo = sd.propiedad("MainPID");
  ASSERT_EQ(sd.en({"systemctl", "kill", "-s", "KILL", "PuntoDeVenta.service"}).codigo, 0);
  EXPECT_TRUE(dentroDe(40s, [&] {
    return bitacora().find("La instalación de la versión 9.5.0 sigue en marcha: su resultado se anota cuando termine.") !=
           std::string::npos;
  })) << bitacora();
  EXPECT_TRUE(instalando()) << "the installation should still run (its script waits 45 s)";
  EXPECT_NE(sd.propiedad("MainPID"), pidViejo);
  EXPECT_TRUE(timerActivo());
  EXPECT_EQ(campo(estado(), "estado"), "instalando");
  EXPECT_TRUE(dentroDe(150s, [&] { return campo(estado(), "estado") == "fallo"; })) << estado() << bitacora();
  EXPECT_EQ(sd.en({"dpkg-query", "-W", "-f", "${Version}", "puntodeventa"}).salida, "9.5.0");
  EXPECT_EQ(sd.propiedad("ActiveState"), "active");
  EXPECT_EQ(sd.en({"systemctl", "is-enabled", "PuntoDeVenta.service"}).salida, "enabled\n");
  EXPECT_FALSE(timerActivo());
  EXPECT_FALSE(instalando());
  ASSERT_TRUE(dentroDe(90s, sirve)) << servicio();
  EXPECT_EQ(ventas(), antes);

  // D, with a backup that cannot be made: no rescue, no installer, the state says why.
  publicar(nube, d, "9.4.0");
  const fs::path volcado = fs::path(BASE_PAQUETE) / "programa" / "mariadb" / "bin" / "mariadb-dump";
  ASSERT_EQ(sd.en({"ln", "-sfn", "/bin/false", volcado.string()}).codigo, 0);
  r = sd.en({kPrograma, "actualizar"});
  ASSERT_EQ(r.codigo, 0) << r.error;
  EXPECT_TRUE(dentroDe(150s, [&] { return campo(estado(), "intento") == "9.4.0"; })) << estado() << bitacora();
  EXPECT_EQ(campo(estado(), "estado"), "fallo");
  EXPECT_EQ(campo(estado(), "detalle").rfind("no se pudo respaldar la base antes de actualizar: ", 0), 0u) << estado();
  EXPECT_FALSE(timerActivo());
  EXPECT_EQ(sd.en({"dpkg-query", "-W", "-f", "${Version}", "puntodeventa"}).salida, "9.5.0");
  EXPECT_EQ(sd.en({"systemctl", "show", "-p", "LoadState", "--value", "PuntoDeVenta-instalacion.service"}).salida, "not-found\n");
  EXPECT_TRUE(sirve());

  // Removing the package stops the service and keeps it from starting at boot; a purge takes its
  // unit away too. The data stays, and the purge says where.
  r = sd.en({"dpkg", "-r", "puntodeventa"});
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  EXPECT_EQ(sd.propiedad("ActiveState"), "inactive");
  EXPECT_EQ(sd.en({"systemctl", "is-enabled", "PuntoDeVenta.service"}).salida, "disabled\n");
  r = sd.en({"dpkg", "--purge", "puntodeventa"});
  ASSERT_EQ(r.codigo, 0) << r.salida << r.error;
  EXPECT_NE(r.salida.find("Los datos del punto de venta quedan en " + kDatos + "\n"), std::string::npos) << r.salida;
  EXPECT_EQ(sd.propiedad("LoadState"), "not-found");
  EXPECT_NE(sd.en({"test", "-e", "/etc/systemd/system/multi-user.target.wants/PuntoDeVenta.service"}).codigo, 0);
  EXPECT_EQ(leer(kDatos + "/nota-de-la-tienda.txt"), "no se toca\n");
  EXPECT_EQ(ventas(), "") << "nothing answers once it is gone";
  fs::remove_all(carpeta);
}
