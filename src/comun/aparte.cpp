/*
 * Holds one process-wide pool of four threads, created on first use.
 */
#include "comun/aparte.hpp"

namespace comun {

boost::asio::thread_pool& poolBloqueante() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace comun
