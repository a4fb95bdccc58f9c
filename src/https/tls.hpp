#pragma once

#include <functional>
#include <memory>
#include <string>

#include "https/autoridad.hpp"

namespace web {
struct ContextoTLS;
}

namespace https {

/// The TLS settings of the web port: TLS 1.2 at least, ALPN "http/1.1" only, and for every
/// handshake the authority's leaf for the local address the client dialled (never the name it
/// sends). Keeps the authority alive. A leaf that cannot be had is told to `diagnostico`
/// (standard error when it is empty), and that handshake fails.
std::shared_ptr<web::ContextoTLS> configTLS(std::shared_ptr<AutoridadLocal> autoridad,
                                            std::function<void(const std::string&)> diagnostico = {});

}  // namespace https
