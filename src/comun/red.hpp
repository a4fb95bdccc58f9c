#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "comun/error.hpp"

namespace comun {

/// Opens a TCP connection to ip:puerto on the current executor, waiting at most `limite`, and
/// closes it at once. The error names the address: "conectar con 127.0.0.1:3307: conexión rechazada".
boost::asio::awaitable<Resultado<void>> probarConexion(std::string ip, int puerto,
                                                      std::chrono::steady_clock::duration limite);

}  // namespace comun
