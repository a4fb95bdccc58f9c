#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace plataforma {

/// One listener per event loop, each on its executor, all sharing the listening socket of
/// `escucha`: every loop then accepts its own connections, with no thread in between, and a loop
/// that is busy leaves the next connection to one that is free. On success `escucha` is left
/// closed (the socket lives on in the returned listeners). Empty, with `escucha` untouched, where
/// the system cannot share a listener that way.
std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> escuchasPorBucle(
    boost::asio::ip::tcp::acceptor& escucha, const std::vector<boost::asio::any_io_executor>& bucles);

/// Moves a listener of `escuchasPorBucle` to the end of the loops that wait for the next
/// connection, so that a loop that has taken its share leaves the next ones to the others. Call it
/// on the listener's own loop, every few connections it took. Does nothing where the listeners
/// are not shared that way.
void cederEscucha(boost::asio::ip::tcp::acceptor& escucha);

}  // namespace plataforma
