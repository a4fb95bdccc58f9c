/*
 * Builds the Apple profile as plist text around the authority's root certificate. The root's DER
 * is hashed once, and that digest feeds both the identifiers and the UUIDs, so the same root
 * yields the same bytes and a different root yields a distinct profile. The lines are appended in
 * order to one string, which makes their sequence and nesting the document's structure.
 */
#include "tablet/perfil.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include "tablet/escapar.hpp"

#ifndef MOSKELA_PREFIJO_PERFIL
#error "MOSKELA_PREFIJO_PERFIL: the publisher's reverse-domain prefix, set by the build"
#endif

namespace tablet {

namespace {

std::array<unsigned char, 32> sha256(const void* datos, std::size_t largo) {
  std::array<unsigned char, 32> d{};
  SHA256(static_cast<const unsigned char*>(datos), largo, d.data());
  return d;
}

std::string base64(const std::string& bytes) {
  // Four characters for each group of three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // writes at the end. For 4 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize drops
  // the NUL.
  std::string s(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(s.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  s.resize(static_cast<std::size_t>(n));
  return s;
}

}  // namespace

std::string uuidDePerfil(const std::array<unsigned char, 32>& digest, unsigned char numero) {
  std::array<unsigned char, 33> entrada{};
  std::copy(digest.begin(), digest.end(), entrada.begin());
  // The number follows the digest as a 33rd byte, so one root can give several unrelated UUIDs.
  entrada[32] = numero;
  auto h = sha256(entrada.data(), entrada.size());
  // The high half of byte 6 holds the version: 0xAB becomes 0x4B. In byte 8 the top two bits
  // become 10, the standard variant: 0xFF becomes 0xBF.
  h[6] = static_cast<unsigned char>((h[6] & 0x0f) | 0x40);
  h[8] = static_cast<unsigned char>((h[8] & 0x3f) | 0x80);
  std::string s;
  // Uses the first 16 of the hash's 32 bytes; the dashes before bytes 4, 6, 8 and 10 give the
  // 8-4-4-4-12 grouping.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02X}", h[static_cast<std::size_t>(i)]);
  }
  return s;
}

std::string perfilDeApple(const https::AutoridadLocal& autoridad) {
  const std::string der = autoridad.derRaiz();
  const auto digest = sha256(der.data(), der.size());
  std::string corto;
  // Six bytes make twelve hex digits. A device takes a profile with an identifier it already has
  // as a replacement, so changing this makes existing tablets see a second profile.
  for (int i = 0; i < 6; ++i) corto += fmt::format("{:02x}", digest[static_cast<std::size_t>(i)]);
  const std::string id = std::string(MOSKELA_PREFIJO_PERFIL) + ".punto-de-venta." + corto;
  // Escaped here because `cadena` writes its values raw: a name "A & B" must reach it as "A &amp;
  // B".
  const std::string nombre = textoHTML(autoridad.nombre());

  std::string t;
  auto linea = [&t](std::string_view l) {
    t += l;
    t += '\n';
  };
  auto cadena = [&](int tabs, std::string_view clave, std::string_view valor) {
    linea(fmt::format("{}<key>{}</key><string>{}</string>", std::string(static_cast<std::size_t>(tabs), '\t'), clave, valor));
  };
  linea(R"(<?xml version="1.0" encoding="UTF-8"?>)");
  linea(R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  linea(R"(<plist version="1.0">)");
  linea("<dict>");
  linea("\t<key>PayloadContent</key>");
  linea("\t<array>");
  linea("\t\t<dict>");
  cadena(3, "PayloadCertificateFileName", "punto-de-venta.cer");
  // The base64 stays on one line, and its alphabet needs no XML escaping.
  linea("\t\t\t<key>PayloadContent</key><data>" + base64(der) + "</data>");
  cadena(3, "PayloadDescription", "Certificado del punto de venta en la red de la tienda.");
  cadena(3, "PayloadDisplayName", nombre);
  cadena(3, "PayloadIdentifier", id + ".certificado");
  cadena(3, "PayloadType", "com.apple.security.root");
  // Number 1 is the certificate's payload and 2 the profile around it; the two UUIDs must differ.
  cadena(3, "PayloadUUID", uuidDePerfil(digest, 1));
  linea("\t\t\t<key>PayloadVersion</key><integer>1</integer>");
  linea("\t\t</dict>");
  linea("\t</array>");
  cadena(1, "PayloadDescription",
         "Permite usar la cámara para escanear en el punto de venta de esta tienda. Solo vale para direcciones de la red local.");
  cadena(1, "PayloadDisplayName", nombre);
  cadena(1, "PayloadIdentifier", id);
  cadena(1, "PayloadOrganization", "Punto de venta");
  linea("\t<key>PayloadRemovalDisallowed</key><false/>");
  cadena(1, "PayloadType", "Configuration");
  cadena(1, "PayloadUUID", uuidDePerfil(digest, 2));
  linea("\t<key>PayloadVersion</key><integer>1</integer>");
  linea("</dict>");
  linea("</plist>");
  return t;
}

}  // namespace tablet
