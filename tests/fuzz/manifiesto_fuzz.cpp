// The update's manifest check: each input is signed with a key of the target's own, so that the
// reading of the manifest and its rules are reached (an unsigned input stops at the signature);
// the same input is also tried as its own signature.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "actualizar/manifiesto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t n) {
  static EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  static std::string publica = [] {
    std::string p(32, '\0');
    std::size_t largo = p.size();
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(p.data()), &largo);
    return p;
  }();
  const std::string texto(reinterpret_cast<const char*>(datos), n);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k);
  unsigned char firma[64];
  std::size_t largo = sizeof firma;
  EVP_DigestSign(ctx.get(), firma, &largo, datos, n);
  std::string b64(89, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), firma, 64)));
  (void)actualizar::VerificarCon(publica, texto, b64 + "\n", ".deb");
  (void)actualizar::VerificarCon(publica, texto, texto, ".exe");
  return 0;
}
