/*
 * Decides whether an update manifest can be believed and turns it into a Manifiesto. Verificar
 * decodes the built-in key and passes it to VerificarCon, which decodes the signature, checks it
 * over the raw manifest bytes and only then parses the JSON and checks its fields. Each refusal
 * comes back as a sentence in the Resultado, and JSON exceptions are caught here. The constants
 * are the only state the functions share.
 */
#include "actualizar/manifiesto.hpp"

#include <memory>
#include <regex>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace actualizar {

namespace {

const char* const kFirmaInvalida = "la firma de la actualización no es válida: no se instala";
const char* const kIncompleto = "el manifiesto de la actualización viene incompleto";
// 1 GiB, inclusive: a Tamano of exactly 1073741824 still passes.
constexpr std::int64_t kTamanoMaximo = std::int64_t{1} << 30;

// Compiled once, before any use, and only read afterwards.
const std::regex kArchivoExe(R"(^InstalarPuntoDeVenta-[0-9A-Za-z._-]{1,40}\.exe$)");
// Like the .exe pattern, it admits no slash or backslash, so the name stays a single path
// component when joined to the downloads folder.
const std::regex kArchivoDeb(R"(^InstalarPuntoDeVenta-[0-9A-Za-z._-]{1,40}\.deb$)");
// Lower case only, because huellaDe writes its digest that way and the two are compared as text.
const std::regex kSha256(R"(^[0-9a-f]{64}$)");
// What the server compares, logs and shows: never a control character, a blank or a path.
const std::regex kVersion(R"(^[0-9A-Za-z][0-9A-Za-z.+-]{0,63}$)");

bool blanco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, so it lasts only as long as that text does.
std::string_view recortar(std::string_view t) {
  while (!t.empty() && blanco(t.front())) t.remove_prefix(1);
  while (!t.empty() && blanco(t.back())) t.remove_suffix(1);
  return t;
}

// The -1 also covers '=', which is how deBase64 rejects padding in the wrong place.
int valor64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool firmaValida(std::string_view clave, std::string_view mensaje, std::string_view firma) {
  if (clave.size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(clave.data()), 32),
      EVP_PKEY_free);
  if (!k) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Plain Ed25519: no digest, no context.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  // The result can be negative on an error, so only an exact 1 counts as a match. A signature that
  // is not 64 bytes long fails here too.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(firma.data()), firma.size(),
                          reinterpret_cast<const unsigned char*>(mensaje.data()), mensaje.size()) == 1;
}

// A text field: absent or null keeps it empty; any other kind is an error of the record.
void texto(const nlohmann::json& j, const char* clave, std::string& destino) {
  auto it = j.find(clave);
  if (it == j.end() || it->is_null()) return;
  // A value that is not a string throws type_error, which VerificarCon catches.
  destino = it->get<std::string>();
}

}  // namespace

std::optional<std::string> deBase64(std::string_view t) {
  std::string limpio;
  limpio.reserve(t.size());
  for (char c : t)
    if (c != '\r' && c != '\n') limpio += c;
  // Counted after the line breaks are dropped, so wrapped text passes; a blank inside stays and
  // fails in valor64.
  if (limpio.size() % 4 != 0) return std::nullopt;
  std::string r;
  r.reserve(limpio.size() / 4 * 3);
  for (std::size_t i = 0; i < limpio.size(); i += 4) {
    const bool ultimo = i + 4 == limpio.size();
    int v[4];
    int relleno = 0;
    for (int k = 0; k < 4; ++k) {
      char c = limpio[i + k];
      if (c == '=' && ultimo && k >= 2) {
        ++relleno;
        v[k] = 0;
        continue;
      }
      if (relleno > 0) return std::nullopt;  // a character after '='
      v[k] = valor64(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes: "TWE=" gives 19, 22, 4, 0, so n is 0x4D6100,
    // and with one '=' only 'M' and 'a' are written.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // The bits that padding leaves over must be zero, as the standard encoding writes them.
    if ((relleno == 1 && (n & 0xff)) || (relleno == 2 && (n & 0xffff))) return std::nullopt;
    r += static_cast<char>(n >> 16);
    if (relleno < 2) r += static_cast<char>((n >> 8) & 0xff);
    if (relleno < 1) r += static_cast<char>(n & 0xff);
  }
  return r;
}

Resultado VerificarCon(std::string_view clave, std::string_view manifiesto, std::string_view firma, std::string_view instalador) {
  auto decodificada = deBase64(recortar(firma));
  if (!decodificada || clave.size() != 32) return tl::unexpected(kFirmaInvalida);
  if (!firmaValida(clave, manifiesto, *decodificada)) return tl::unexpected(kFirmaInvalida);

  Manifiesto m;
  try {
    auto j = nlohmann::json::parse(manifiesto.begin(), manifiesto.end());
    // Without this, an array would find no fields and be reported as incomplete instead of not
    // understood.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "se esperaba un objeto, no " + std::string(j.type_name()), &j);
    texto(j, "version", m.Version);
    texto(j, "archivo", m.Archivo);
    texto(j, "sha256", m.Sha256);
    texto(j, "publicado", m.Publicado);
    texto(j, "caja", m.Caja);
    if (auto it = j.find("tamano"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) throw nlohmann::json::type_error::create(302, "tamano no es un número entero", &j);
      m.Tamano = it->get<std::int64_t>();
      // Such a value has already turned negative in m.Tamano; throwing here names the real cause.
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw nlohmann::json::type_error::create(302, "tamano no cabe en 64 bits", &j);
    }
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string("el manifiesto de la actualización no se entiende: ") + e.what());
  }
  // Any extension other than ".exe" selects the .deb pattern.
  const std::regex& archivo = instalador == ".exe" ? kArchivoExe : kArchivoDeb;
  // Absent fields are still empty or 0 and fail here; Publicado and Caja are not checked.
  if (!std::regex_match(m.Version, kVersion) || !std::regex_match(m.Archivo, archivo) || !std::regex_match(m.Sha256, kSha256) || m.Tamano < 1 ||
      m.Tamano > kTamanoMaximo)
    return tl::unexpected(kIncompleto);
  return m;
}

Resultado Verificar(std::string_view manifiesto, std::string_view firma, std::string_view instalador) {
  auto clave = deBase64(kClavePublica);
  return VerificarCon(clave ? *clave : std::string(), manifiesto, firma, instalador);
}

}  // namespace actualizar
