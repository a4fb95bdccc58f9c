#pragma once

// TLS for the web front: only where OpenSSL is built in (see web/CMakeLists.txt).
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

namespace web {

/// The settings every TLS connection of the web port is served with (see https::configTLS).
struct ContextoTLS {
  boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_server};
};

/// The slot of each TLS connection where its local address (a std::vector<unsigned char> of 4
/// or 16 bytes) waits for the certificate callback during the handshake.
inline int ranuraDireccionLocal() {
  static const int r = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return r;
}

}  // namespace web
