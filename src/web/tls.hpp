#pragma once

// TLS for the web front: the settings each connection takes before its handshake.
#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace web {

/// Where the web port's TLS settings come from (see https::configTLS): each connection gets
/// the settings for the local address it arrived at, before its handshake starts.
struct ContextoTLS {
  virtual ~ContextoTLS() = default;
  /// The settings for a connection to `local` (4 or 16 bytes; empty when unknown), or nothing
  /// when there are none to give (the connection is then closed). Called from any I/O thread.
  virtual std::shared_ptr<boost::asio::ssl::context> para(const std::vector<unsigned char>& local) = 0;
};

}  // namespace web
