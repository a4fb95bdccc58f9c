/*
 * Reads the settings and the two database passwords from JSON files, writes such records back, and
 * draws random passwords. Both readers load the whole text and give `decodificar` a table of keys
 * with pointers into a local record, which it fills in place; the record is returned once its
 * values have been checked or adjusted. The `jsonDe` overloads go the other way, and `guardarJSON`
 * puts their result on disk. `cargar` joins the settings with the folder layout.
 */
#include "rutas/configuracion.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "comun/json.hpp"
#include "plataforma/archivos.hpp"
#include "comun/rutas_fs.hpp"
#include "plataforma/sistema.hpp"

namespace rutas {

namespace {

using Json = nlohmann::ordered_json;

bool igualSinMayusculas(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto minuscula = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (minuscula(a[i]) != minuscula(b[i])) return false;
  }
  return true;
}

// The decoder's complaint in Spanish, with where in the text it arose.
std::string motivoDeSintaxis(const nlohmann::json::parse_error& e, std::string_view texto) {
  // The library counts bytes from 1, so an error at the end of the input has `byte` = size + 1. A
  // blank text gets the same answer.
  if (e.byte > texto.size() || texto.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return "el texto termina antes de completar el JSON";
  std::size_t linea = 1, columna = 1;
  for (std::size_t i = 0; i + 1 < e.byte && i < texto.size(); ++i) {
    if (texto[i] == '\n') { ++linea; columna = 1; }
    else ++columna;
  }
  return fmt::format("carácter no esperado en la línea {}, columna {}", linea, columna);
}

// A record field that a JSON member can fill.
struct Campo {
  const char* clave;
  // The pointer that is set picks the expected type. The decoder tries `entero`, then `logico`,
  // and otherwise writes through `texto` without a test, so an entry needs one of the three.
  int* entero = nullptr;
  std::string* texto = nullptr;
  bool* logico = nullptr;
};

// Decodes `texto` into the fields: null keeps a value, unknown keys are ignored, a key matches
// its field exactly or else without regard to letter case. Returns the reason on failure.
std::optional<std::string> decodificar(std::string_view texto, std::initializer_list<Campo> campos) {
  Json doc;
  try {
    doc = Json::parse(texto);
  } catch (const nlohmann::json::parse_error& e) {
    return motivoDeSintaxis(e, texto);
  } catch (const std::exception&) {
    return std::string("el JSON no se pudo leer");
  }
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) return std::string("se esperaba un objeto entre llaves");
  // Fields are written as their members are met, so a failure can leave the record partly filled;
  // both readers then drop it. When php and PHP are both present with values, the later one wins.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Campo* campo = nullptr;
    for (const auto& c : campos)
      if (it.key() == c.clave) campo = &c;
    if (!campo)
      for (const auto& c : campos)
        if (igualSinMayusculas(it.key(), c.clave)) { campo = &c; break; }
    if (!campo || it.value().is_null()) continue;
    const Json& v = it.value();
    if (campo->entero) {
      // The parser stores non-negative integers as unsigned, and `is_number_integer` is true for
      // them too, hence the second test: -1 comes this way, 8080 goes to the next branch. 8080.0
      // is a float and ends in the last one, as an error.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto n = v.get<std::int64_t>();
        if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
          return fmt::format("el número de {} está fuera de rango", campo->clave);
        *campo->entero = static_cast<int>(n);
      } else if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
          return fmt::format("el número de {} está fuera de rango", campo->clave);
        *campo->entero = static_cast<int>(n);
      } else {
        return fmt::format("{} debe ser un número entero", campo->clave);
      }
    } else if (campo->logico) {
      if (!v.is_boolean()) return fmt::format("{} debe ser true o false", campo->clave);
      *campo->logico = v.get<bool>();
    } else {
      if (!v.is_string()) return fmt::format("{} debe ser un texto", campo->clave);
      *campo->texto = v.get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

comun::Resultado<Configuracion> leerConfiguracion(const std::string& ruta) {
  Configuracion c;
  auto texto = plataforma::leerArchivo(ruta);
  if (!texto) {
    if (texto.error().codigo() == std::errc::no_such_file_or_directory) return c;
    return tl::unexpected(texto.error());
  }
  // Entries are filled by position (`clave`, `entero`, `texto`, `logico`), hence the `nullptr`
  // before a text or boolean field. The pointers lead into `c`, which has to outlive the call.
  auto motivo = decodificar(*texto, {
                                        {"puerto_web", &c.PuertoWeb},
                                        {"puerto_base", &c.PuertoBase},
                                        {"trabajadores", &c.Trabajadores},
                                        {"php", nullptr, &c.PHP},
                                        {"php_cgi", nullptr, &c.PHPCGI},
                                        {"mariadb", nullptr, &c.MariaDB},
                                        {"app", nullptr, &c.App},
                                        {"pantallas", nullptr, &c.Pantallas},
                                        {"nube", nullptr, &c.Nube},
                                        {"segundos_cabecera", &c.SegundosCabecera},
                                        {"segundos_cuerpo", &c.SegundosCuerpo},
                                        {"segundos_php", &c.SegundosPHP},
                                        {"segundos_escritura", &c.SegundosEscritura},
                                        {"segundos_ocioso", &c.SegundosOcioso},
                                        {"bytes_por_segundo_cuerpo", &c.BytesPorSegundoCuerpo},
                                        {"megas_temporales", &c.MegasTemporales},
                                        {"conexiones_maximas", &c.ConexionesMaximas},
                                        {"conexiones_por_cliente", &c.ConexionesPorCliente},
                                        {"minutos_rescate", &c.MinutosRescate},
                                        {"megas_logs", &c.MegasLogs},
                                        {"logs_guardados", &c.LogsGuardados},
                                        {"registro_accesos", nullptr, nullptr, &c.RegistroAccesos},
                                    });
  if (motivo) return comun::falla(fmt::format("{} no es un JSON válido: {}", ruta, *motivo));
  // Done after decoding, because a 0 in the file overwrites the field's initial value.
  if (c.PuertoWeb == 0) c.PuertoWeb = 8080;
  if (c.PuertoBase == 0) c.PuertoBase = 3307;
  if (c.Trabajadores <= 0) c.Trabajadores = 4;
  for (int* limite : {&c.SegundosCabecera, &c.SegundosCuerpo, &c.SegundosPHP, &c.SegundosEscritura, &c.SegundosOcioso,
                      &c.BytesPorSegundoCuerpo, &c.MegasTemporales, &c.ConexionesMaximas, &c.ConexionesPorCliente, &c.MinutosRescate, &c.MegasLogs, &c.LogsGuardados})
    if (*limite < 0) *limite = 0;  // no such limit: the default
  return c;
}

comun::Resultado<Secretos> leerSecretos(const std::string& ruta) {
  auto texto = plataforma::leerArchivo(ruta);
  if (!texto) return tl::unexpected(texto.error());
  Secretos s;
  auto motivo = decodificar(*texto, {{"root_base", nullptr, &s.RootBase}, {"clave_base", nullptr, &s.ClaveBase}});
  if (motivo) return comun::falla(*motivo);
  // "{}" or "null" would read as two empty passwords, with which nothing reaches the database:
  // secrets without both are damaged, and the installation makes new ones.
  if (s.RootBase.empty() || s.ClaveBase.empty()) return comun::falla(fmt::format("{} no tiene las dos claves", ruta));
  return s;
}

nlohmann::ordered_json jsonDe(const Configuracion& c) {
  Json j;
  // An ordered object keeps its keys as inserted, so the order of these statements is the order in
  // the file.
  j["puerto_web"] = c.PuertoWeb;
  j["puerto_base"] = c.PuertoBase;
  j["trabajadores"] = c.Trabajadores;
  // Leaving out an empty text loses nothing: reading the file back gives the field its empty
  // default. The same holds below for a limit of 0 and for `RegistroAccesos` when true.
  auto opcional = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opcional("php", c.PHP);
  opcional("php_cgi", c.PHPCGI);
  opcional("mariadb", c.MariaDB);
  opcional("app", c.App);
  opcional("pantallas", c.Pantallas);
  opcional("nube", c.Nube);
  auto limite = [&](const char* k, int v) {
    if (v > 0) j[k] = v;
  };
  limite("segundos_cabecera", c.SegundosCabecera);
  limite("segundos_cuerpo", c.SegundosCuerpo);
  limite("segundos_php", c.SegundosPHP);
  limite("segundos_escritura", c.SegundosEscritura);
  limite("segundos_ocioso", c.SegundosOcioso);
  limite("bytes_por_segundo_cuerpo", c.BytesPorSegundoCuerpo);
  limite("megas_temporales", c.MegasTemporales);
  limite("conexiones_maximas", c.ConexionesMaximas);
  limite("conexiones_por_cliente", c.ConexionesPorCliente);
  limite("minutos_rescate", c.MinutosRescate);
  limite("megas_logs", c.MegasLogs);
  limite("logs_guardados", c.LogsGuardados);
  if (!c.RegistroAccesos) j["registro_accesos"] = false;
  return j;
}

nlohmann::ordered_json jsonDe(const Secretos& s) {
  Json j;
  j["root_base"] = s.RootBase;
  j["clave_base"] = s.ClaveBase;
  return j;
}

comun::Resultado<void> guardarJSON(const std::string& ruta, const nlohmann::ordered_json& registro) {
  return plataforma::escribirArchivo(ruta, comun::textoJSON(registro), 0600);
}

std::string clave(std::size_t largo) {
  static constexpr std::string_view alfabeto = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // The loop below repeats this length as 57 and 228, so a change of alphabet has to change all of
  // them.
  static_assert(alfabeto.size() == 57);
  std::string r;
  r.reserve(largo);
  unsigned char buf[64];
  // Each pass draws 64 bytes and keeps 57 on average (64 × 228 / 256), so a long password takes
  // several; with `largo` 0 nothing is drawn.
  while (r.size() < largo) {
    if (auto ok = plataforma::bytesAlAzar(buf, sizeof buf); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().mensaje().c_str());
      // Ends the process at once, without destructors or exit handlers, so the caller never gets a
      // short or predictable password.
      std::_Exit(2);
    }
    // 228 = 4 × 57: bytes above it are dropped so that every character is equally likely.
    for (unsigned char b : buf) {
      // Byte 60 gives 60 % 57 = 3, the letter d. Byte 230 is dropped: 228 to 255 would favour the
      // first 28 characters.
      if (b < 228 && r.size() < largo) r += alfabeto[b % 57];
    }
  }
  return r;
}

comun::Resultado<Carga> cargar(const std::string& carpeta) {
  auto base = carpetaBase(carpeta);
  if (!base) return tl::unexpected(base.error());
  // The base folder comes first because servidor.json lies under it; `nuevasRutas` then needs both
  // the base and the settings.
  auto c = leerConfiguracion(comun::unir(*base, "datos", "servidor.json"));
  if (!c) return tl::unexpected(c.error());
  return Carga{nuevasRutas(*base, *c), *c};
}

}  // namespace rutas
