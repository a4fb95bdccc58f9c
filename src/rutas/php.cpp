/*
 * Builds the command lines that run PHP, for artisan and for php-cgi, and writes the program's own
 * block of directives into php.ini. `ajustesPHP` is the common source: `argumentosPHP` passes its
 * pairs as -d options and `prepararPHPIni` writes them to the file, so a directive added there
 * reaches both. An empty `PHPIni` turns both off.
 */
#include "rutas/php.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "comun/rutas_fs.hpp"
#include "comun/texto.hpp"
#include "plataforma/archivos.hpp"
#include "plataforma/php.hpp"

namespace rutas {

std::vector<AjustePHP> ajustesPHP(const Rutas& r) {
  std::string carpeta = comun::textoRuta(comun::rutaFS(r.PHP).parent_path());
  std::vector<AjustePHP> a{{"extension_dir", comun::unir(carpeta, "ext")}};
  std::string cacert = comun::unir(carpeta, "cacert.pem");
  std::error_code ec;
  // An error while looking counts as a missing file: the two directives are then left out and PHP
  // keeps its own setting.
  if (std::filesystem::exists(comun::rutaFS(cacert), ec)) {
    a.emplace_back("curl.cainfo", cacert);
    a.emplace_back("openssl.cafile", cacert);
  }
  return a;
}

std::vector<std::string> argumentosPHP(const Rutas& r) {
  if (r.PHPIni.empty()) return {};
  std::vector<std::string> args{"-c", r.PHPIni};
  for (const auto& [directiva, valor] : ajustesPHP(r)) {
    args.push_back("-d");
    args.push_back(directiva + "=" + valor);
  }
  return args;
}

comun::Resultado<void> prepararPHPIni(const Rutas& r) {
  if (r.PHPIni.empty()) return {};
  auto texto = plataforma::leerArchivo(r.PHPIni);
  if (!texto) return tl::unexpected(texto.error());
  // Everything from the marker on is replaced, so repeated runs do not pile up blocks. Without a
  // marker `find` gives `npos` and the whole text is kept; the line ends trimmed next keep blank
  // lines from growing.
  std::string t = texto->substr(0, texto->find(kMarcaPHPIni));
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
  t += "\r\n\r\n";
  t += kMarcaPHPIni;
  t += "\r\n";
  for (const auto& [directiva, valor] : ajustesPHP(r)) t += fmt::format("{} = \"{}\"\r\n", directiva, comun::barras(valor));
  return plataforma::escribirArchivo(r.PHPIni, t, 0644);
}

plataforma::Comando comandoArtisan(const std::vector<std::string>& args, const Rutas& r) {
  plataforma::Comando c;
  c.programa = r.PHP;
  c.argumentos = argumentosPHP(r);
  // PHP's own options have to come before the script name; what follows it is passed to the
  // script.
  c.argumentos.push_back("artisan");
  c.argumentos.insert(c.argumentos.end(), args.begin(), args.end());
  c.carpeta = r.App;
  c.entorno.push_back("POS_DATOS=" + r.Datos);
  c.usuario = plataforma::usuarioDePHP();
  return c;
}

plataforma::Comando comandoPHPCGI(const std::string& direccion, const Rutas& r) {
  plataforma::Comando c;
  c.programa = r.PHPCGI;
  c.argumentos = argumentosPHP(r);
  // Each worker is a new process every 500 requests, whose opcache would start empty and compile
  // the whole framework again: with the compiled scripts kept on disk it starts warm. Only where
  // the folder is there (opcache refuses a missing one); the files still follow each script's
  // time, so an update's new code is compiled anew.
  std::error_code ec;
  if (!r.CachePHP.empty() && std::filesystem::is_directory(comun::rutaFS(r.CachePHP), ec)) {
    c.argumentos.push_back("-d");
    c.argumentos.push_back("opcache.file_cache=" + r.CachePHP);
  }
  c.argumentos.push_back("-b");
  c.argumentos.push_back(direccion);
  c.carpeta = r.App;
  // With 0 children php-cgi serves requests in this very process, which ends after 500 of them.
  c.entorno = {"POS_DATOS=" + r.Datos, "PHP_FCGI_MAX_REQUESTS=500", "PHP_FCGI_CHILDREN=0"};
  c.usuario = plataforma::usuarioDePHP();
  return c;
}

comun::Resultado<void> correrArtisan(comun::EscritorPtr salida, const std::vector<std::string>& args, const Rutas& r,
                                     std::size_t secreto) {
  auto fin = plataforma::ejecutar(comandoArtisan(args, r), std::move(salida));
  std::string motivo;
  if (!fin) motivo = fin.error().mensaje();
  else if (!fin->bien()) motivo = fin->texto();
  else return {};
  std::string unidos;
  // Leaves the argument at index `secreto` out of the message: with three arguments a, b, c and
  // `secreto` 1 it names a and c. An index past the end leaves out none.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i != secreto) unidos += (unidos.empty() ? "" : " ") + args[i];
  return comun::falla(fmt::format("php artisan {} falló: {}", unidos, motivo));
}

}  // namespace rutas
