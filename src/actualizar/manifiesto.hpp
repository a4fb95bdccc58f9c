#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace actualizar {

/// A published version as the cloud's version.json describes it. Only what the signature vouches
/// for: nothing here is read before the signature over the file's exact bytes has verified.
struct Manifiesto {
  std::string Version;
  std::string Archivo;   ///< the installer's file name, on the cloud and on disk
  std::string Sha256;    ///< 64 lower-case hexadecimal digits
  std::int64_t Tamano = 0;
  std::string Publicado; ///< read, not used
  std::string Caja;      ///< optional; read, not used
};

/// What went wrong, as a complete sentence that the update state records as it is.
using Resultado = tl::expected<Manifiesto, std::string>;

/// Checks `manifiesto` (the exact bytes served) against `firma` (base64 of a 64-byte plain
/// Ed25519 signature, white space around it allowed) with the 32-byte public key `clave`, then
/// reads and checks the manifest. The signature is checked before a byte of the manifest is read.
/// `instalador` is the installer's extension for this system (".exe" on Windows, ".deb" on Linux,
/// plataforma::extensionDeInstalador): a Windows installer never reaches a Linux server.
Resultado VerificarCon(std::string_view clave, std::string_view manifiesto, std::string_view firma, std::string_view instalador);

/// The same with the public key built into the program (the build setting
/// MOSKELA_CLAVE_ACTUALIZACIONES, 44 characters of standard base64), decoded at each call: a key
/// that does not decode to 32 bytes makes every check fail.
Resultado Verificar(std::string_view manifiesto, std::string_view firma, std::string_view instalador);
/// That key as the build carries it.
extern const char* const kClavePublica;

/// Standard base64 (RFC 4648, with its padding) decoded; line breaks inside are skipped. Nothing
/// when the text is not that.
std::optional<std::string> deBase64(std::string_view texto);

}  // namespace actualizar
