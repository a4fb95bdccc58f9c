#pragma once

#include <cstddef>

namespace comun {

/// The records that Asio's event loop keeps for each socket it has registered (on systems where
/// it polls with epoll). Asio never frees them while its event loop lives: it keeps each for the
/// next socket. Allocated among a connection's own memory, each one would keep its page from
/// going back to the system after a peak of connections; they are kept together in blocks of
/// their own instead.
struct RegistrosDeSockets {
  std::size_t hechos = 0;   ///< records made so far and not destroyed (live or kept by Asio)
  std::size_t bloques = 0;  ///< blocks that hold them
};

/// What the blocks hold now; all zero where Asio does not use them. Any thread.
RegistrosDeSockets registrosDeSockets();

}  // namespace comun
