// The signed manifest: a key pair of the test's own signs version.json texts; every case goes
// through the real Ed25519 check and the manifest's rules.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "actualizar/manifiesto.hpp"
#include "apoyo/firmas.hpp"

namespace {

// Separates the stages at which a manifest can be refused, each with its own message: first the
// signature, then JSON that cannot be read with the expected types, then values that are missing
// or not allowed. manifiesto builds a text that passes and lets a test spoil one field; conVersion
// changes the version alone. Tests of the later stages sign the spoiled text properly, since
// otherwise it would stop at the signature. The last test turns to the key built into the program
// and to the base64 decoder.
const std::string kFirmaInvalida = "la firma de la actualización no es válida: no se instala";
// Covers values out of range or badly formed as well as absent fields.
const std::string kIncompleto = "el manifiesto de la actualización viene incompleto";

// Arguments are pasted in as raw JSON. tamano has no quotes around it, so a caller can pass -5,
// 1.5 or a quoted number; a backslash in archivo must already be escaped for JSON; extra brings
// its own leading comma.
std::string manifiesto(const std::string& archivo = "InstalarPuntoDeVenta-2.0.deb", const std::string& tamano = "1048576",
                       const std::string& sha = std::string(64, 'a'), const std::string& extra = R"(, "publicado": "2026-12-01")") {
  return R"({"version": "2.0", "archivo": ")" + archivo + R"(", "sha256": ")" + sha + R"(", "tamano": )" + tamano + extra + "}";
}

std::string conVersion(const std::string& version) {
  std::string m = manifiesto();
  // find stops at the first "2.0", the version value; the one in the file name stays. "v2" is
  // therefore accepted beside a file named 2.0: the two need not agree here.
  return m.replace(m.find("2.0"), 3, version);
}

}  // namespace

TEST(Manifiesto, FirmaVerificadaAntesDeLeerlo) {
  Llaves l;
  const std::string m = manifiesto();
  const std::string f = l.firmar(m);
  auto bien = actualizar::VerificarCon(l.publica(), m, f, ".deb");
  ASSERT_TRUE(bien) << bien.error();
  EXPECT_EQ(bien->Version, "2.0");
  EXPECT_EQ(bien->Archivo, "InstalarPuntoDeVenta-2.0.deb");
  EXPECT_EQ(bien->Tamano, 1048576);
  EXPECT_EQ(bien->Publicado, "2026-12-01");
  // caja is optional: when absent it reads as empty, without an error.
  EXPECT_TRUE(bien->Caja.empty());
  // White space around the signature is allowed.
  for (const std::string& rodeada : {f + "\n", "  \t" + f + "\r\n\r\n"})
    EXPECT_TRUE(actualizar::VerificarCon(l.publica(), m, rodeada, ".deb")) << rodeada;

  Llaves otra;
  std::string alterado = m;
  // Moves the closing brace one place to the right. The JSON means the same, but the signature
  // covers bytes, not meaning.
  alterado.back() = ' ';
  alterado += "}";
  std::string unByte = m;
  // Turns "2.0" into "3.0", which is still valid JSON of the same length, so the signature is all
  // that can catch it.
  unByte[unByte.find("2.0")] = '3';
  // An Ed25519 signature is 64 bytes, 88 characters in base64. Without the last four, 84 remain:
  // well-formed base64 that decodes to 63 bytes, so the length check is what refuses it.
  std::string corta = f.substr(0, f.size() - 4);
  struct Caso {
    const char* que;
    std::string clave, manifiesto, firma;
  };
  // Keys are raw bytes, not base64, so substr(1) leaves 31 of the 32.
  const Caso casos[] = {
      {"one byte of the manifest", l.publica(), unByte, f},
      {"white space added to the manifest", l.publica(), alterado, f},
      {"signed by another key", l.publica(), m, otra.firmar(m)},
      {"an empty signature", l.publica(), m, ""},
      {"not base64", l.publica(), m, "esto no es base64!"},
      {"a signature of the wrong length", l.publica(), m, corta},
      {"base64 without its padding", l.publica(), m, f.substr(0, f.find('='))},
      {"a key of 31 bytes", l.publica().substr(1), m, f},
      {"no key", "", m, f},
      // Unsigned garbage is never parsed: the signature fails first.
      {"an unsigned manifest that is not JSON", l.publica(), "{no es json", f},
  };
  for (const auto& c : casos) {
    auto r = actualizar::VerificarCon(c.clave, c.manifiesto, c.firma, ".deb");
    ASSERT_FALSE(r) << c.que;
    // One message serves bad keys, bad encoding and bad signatures alike, so callers cannot tell
    // them apart by the text.
    EXPECT_EQ(r.error(), kFirmaInvalida) << c.que;
  }
}

TEST(Manifiesto, CamposQueSeExigen) {
  Llaves l;
  struct Caso {
    std::string m;
    std::string extension;
    bool pasa;
  };
  // The part between the fixed prefix and the extension takes 1 to 40 characters; these two names
  // sit on either side of the upper limit.
  const std::string nombre41 = "InstalarPuntoDeVenta-" + std::string(41, 'v') + ".deb";
  const std::string nombre40 = "InstalarPuntoDeVenta-" + std::string(40, 'v') + ".deb";
  // The size limit is inclusive: 1073741824 (1024 cubed) passes and one more does not. The digest
  // must be 64 lowercase hex digits, and the extension is compared with its case. In the version
  // rows the doubled backslash leaves a JSON escape, so the control character appears only after
  // parsing and the rule has to look at the decoded value.
  const Caso casos[] = {
      {manifiesto(), ".deb", true},
      {manifiesto("InstalarPuntoDeVenta-2.0.exe"), ".exe", true},
      {manifiesto("InstalarPuntoDeVenta-2.0.exe"), ".deb", false},  // a Windows installer never reaches Linux
      {manifiesto("InstalarPuntoDeVenta-2.0.deb"), ".exe", false},
      {manifiesto("InstalarPuntoDeVenta-2.0.DEB"), ".deb", false},
      {manifiesto("sub/InstalarPuntoDeVenta-2.0.deb"), ".deb", false},
      {manifiesto("..\\\\InstalarPuntoDeVenta-2.0.deb"), ".deb", false},
      {manifiesto("InstalarPuntoDeVenta-a/b.deb"), ".deb", false},
      {manifiesto(nombre40), ".deb", true},
      {manifiesto(nombre41), ".deb", false},
      {manifiesto("InstalarPuntoDeVenta-.deb"), ".deb", false},
      {manifiesto("InstalarPuntoDeVenta-2.0.deb", "1073741824"), ".deb", true},
      {manifiesto("InstalarPuntoDeVenta-2.0.deb", "1073741825"), ".deb", false},
      {manifiesto("InstalarPuntoDeVenta-2.0.deb", "0"), ".deb", false},
      {manifiesto("InstalarPuntoDeVenta-2.0.deb", "-5"), ".deb", false},
      {manifiesto("InstalarPuntoDeVenta-2.0.deb", "1", std::string(64, 'A')), ".deb", false},
      {manifiesto("InstalarPuntoDeVenta-2.0.deb", "1", std::string(63, 'a')), ".deb", false},
      {manifiesto("InstalarPuntoDeVenta-2.0.deb", "1", std::string(64, 'a'), ""), ".deb", true},  // no publicado, no caja
      {manifiesto("InstalarPuntoDeVenta-2.0.deb", "1", std::string(64, 'a'), R"(, "caja": "C1", "otra": [1])"), ".deb", true},
      {R"({"archivo": "InstalarPuntoDeVenta-2.0.deb", "sha256": ")" + std::string(64, 'a') + R"(", "tamano": 5})", ".deb", false},
      // A version is a version: letters, digits, dots, "-" and "+", starting with a letter or a
      // digit, 64 at most; a control character, a blank or a slash refuses the manifest.
      {conVersion("2.0.0-rc.1+build.5"), ".deb", true},
      {conVersion("v2"), ".deb", true},
      {conVersion(std::string(64, '9')), ".deb", true},
      {conVersion(std::string(65, '9')), ".deb", false},
      {conVersion("2.0.0\\n\\u001b[31mROJO\\u001b[0m"), ".deb", false},
      {conVersion("2.0\\r"), ".deb", false},
      {conVersion("2.0 beta"), ".deb", false},
      {conVersion("../2.0"), ".deb", false},
      {conVersion("-2.0"), ".deb", false},
      {conVersion("2.0\\u0000"), ".deb", false},
      {conVersion("2,0"), ".deb", false},
  };
  for (const auto& c : casos) {
    auto r = actualizar::VerificarCon(l.publica(), c.m, l.firmar(c.m), c.extension);
    EXPECT_EQ(static_cast<bool>(r), c.pasa) << c.m << " " << c.extension;
    // A row that should pass but was refused has already failed above; its message is not compared
    // as well.
    if (!r && !c.pasa) {
      EXPECT_EQ(r.error(), kIncompleto) << c.m;
    }
  }
}

TEST(Manifiesto, FirmadoPeroNoSeEntiende) {
  Llaves l;
  // The first two are valid JSON but not objects. In the last, a version of the wrong type is
  // reported ahead of the fields it lacks.
  for (const std::string& m : {std::string("[1, 2]"), std::string("\"texto\""), std::string("{no es json"),
                              manifiesto("InstalarPuntoDeVenta-2.0.deb", "\"1024\""),
                              manifiesto("InstalarPuntoDeVenta-2.0.deb", "1.5"),
                              std::string(R"({"version": 2})")}) {
    auto r = actualizar::VerificarCon(l.publica(), m, l.firmar(m), ".deb");
    ASSERT_FALSE(r) << m;
    // Checks only that the message starts this way; the detail after the colon is left open.
    EXPECT_EQ(r.error().rfind("el manifiesto de la actualización no se entiende: ", 0), 0u) << r.error();
  }
}

TEST(Manifiesto, LlaveIncorporada) {
  // This build's key (the default: none) accepts nothing, and a key that is not 32 bytes of
  // base64 never does.
  Llaves l;
  const std::string m = manifiesto(std::string("InstalarPuntoDeVenta-2.0") + std::string(".deb"));
  auto r = actualizar::Verificar(m, l.firmar(m), ".deb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kFirmaInvalida);
  EXPECT_EQ(actualizar::deBase64("aGVsbG8="), "hello");
  EXPECT_EQ(actualizar::deBase64("aGVs\r\nbG8="), "hello");
  // "8" is 60 in base64, 111100, and "9" is 61, 111101. Three characters carry 18 bits for two
  // bytes, so the last two bits are spare, and here they are 01.
  EXPECT_EQ(actualizar::deBase64("aGVsbG9="), std::nullopt) << "padding bits must be zero";
  EXPECT_EQ(actualizar::deBase64("aGVsbG8"), std::nullopt);
  // The length is right, but "=" is accepted only at the end.
  EXPECT_EQ(actualizar::deBase64("aG=sbG8="), std::nullopt);
}
