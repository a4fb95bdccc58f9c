#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "https/autoridad.hpp"
#include "web/http.hpp"

namespace tablet {

/// The address at which tablets reach this server, "a.b.c.d:puerto": the address the request
/// dialled when it is private and not loopback, else the first private one of `direcciones`,
/// else 127.0.0.1.
std::string direccionParaTablets(const web::Peticion& p, int puertoWeb, const std::vector<std::string>& direcciones);

/// The handler for every path under "/tablet" (setup page, certificate, profile, address
/// document, probe); every other request goes to `siguiente` unchanged. Without an authority
/// the tablet paths answer 503. `direcciones` lists the computer's addresses, asked anew for
/// each request (by default the network interfaces').
web::Manejador conTablet(web::Manejador siguiente, std::shared_ptr<const https::AutoridadLocal> autoridad, int puertoWeb,
                         std::function<std::vector<std::string>()> direcciones = {});

}  // namespace tablet
