#pragma once

// What the update tests sign and digest with: an Ed25519 key pair of the test's own, standard
// base64 and SHA-256 in lower-case hexadecimal, all through OpenSSL.
#include <openssl/evp.h>

#include <memory>
#include <string>

inline std::string aBase64(const std::string& b) {
  std::string r(4 * ((b.size() + 2) / 3) + 1, '\0');
  r.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                                    reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()))));
  return r;
}

inline std::string sha256(const std::string& d) {
  unsigned char h[32];
  unsigned int n = 0;
  EVP_Digest(d.data(), d.size(), h, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  for (unsigned int i = 0; i < n; ++i) {
    r += kHex[h[i] >> 4];
    r += kHex[h[i] & 15];
  }
  return r;
}

/// An Ed25519 key pair: its public half (32 bytes) and signatures as a signature file holds them.
struct Llaves {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
  std::string publica() const {
    std::string p(32, '\0');
    std::size_t n = p.size();
    EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(p.data()), &n);
    return p;
  }
  std::string firmar(const std::string& texto) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get());
    std::string f(64, '\0');
    std::size_t n = f.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(f.data()), &n, reinterpret_cast<const unsigned char*>(texto.data()),
                   texto.size());
    return aBase64(f);
  }
};
