#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "comun/bitacora.hpp"
#include "comun/cancelacion.hpp"

namespace busqueda {

/// The registers' question, exactly.
inline constexpr std::string_view kPregunta = "punto-de-venta?";

/// The answer for a web port: {"programa":"punto-de-venta","puerto":<puerto>}.
std::string respuesta(int puertoWeb);

/// Answers the registers' UDP question on `direccion` (":17778": every IPv4 address) until
/// `senal` is cancelled; then closes its socket and returns. When the port cannot be opened it
/// logs why once and returns at once. Runs on the caller's executor.
boost::asio::awaitable<void> contestarBusquedas(comun::Cancelacion senal, std::string direccion, int puertoWeb,
                                                comun::Bitacora& bitacora);

}  // namespace busqueda
