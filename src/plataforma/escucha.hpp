#pragma once

#include <cstdint>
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

/// Whether `acusarAlInstante` works here. A connection that stays open for a peer's next
/// answer needs it: peers such as php-cgi write an answer's end as a small second write, which
/// their system holds back (Nagle's rule) until the first is acknowledged, and on a connection
/// that has carried requests both ways this system waits up to 40 ms to acknowledge it (it
/// hopes to do so with data of its own). POSIX: Linux's TCP_QUICKACK; Windows: no.
bool acuseInmediato();

/// Makes the system acknowledge at once what the socket reads next, until it sends again.
/// Called before each read of a peer's answer. Nothing where `acuseInmediato` is false.
void acusarAlInstante(boost::asio::ip::tcp::socket& s);

/// Lets a listener take a port whose last connections are still closing (POSIX's SO_REUSEADDR);
/// nothing on Windows, where that option would let two programs share the port.
void reusarPuerto(boost::asio::ip::tcp::acceptor& a);

/// Whether the socket calls below work here. POSIX: yes. Windows: no; its sockets complete
/// through the completion port, and there every read and write goes through Asio.
bool sinEspera();

/// Sends at once what the socket takes now of `partes`; none taken: `would_block` and 0. A
/// closed peer is an error, never a signal to the process. `mas`: more follows at once (a
/// file's bytes behind its header), so the system may hold these to go in the same segment.
std::size_t enviarSinEsperar(boost::asio::ip::tcp::socket& s, const boost::asio::const_buffer* partes, std::size_t cuantas,
                             boost::system::error_code& ec, bool mas = false);
/// Reads at once what the socket holds now into `partes`; nothing there: `would_block` and 0;
/// the end of the stream: `eof`.
std::size_t recibirSinEsperar(boost::asio::ip::tcp::socket& s, const boost::asio::mutable_buffer* partes, std::size_t cuantas,
                              boost::system::error_code& ec);

/// A socket's handle held apart from Asio (a descriptor on POSIX, a SOCKET on Windows).
using SocketNativo = std::uintptr_t;
constexpr SocketNativo kSinSocket = ~SocketNativo{0};  // -1 on POSIX, INVALID_SOCKET on Windows
/// Takes the handle out of `s`, which is left closed without closing it; `kSinSocket` on failure.
SocketNativo soltarSocket(boost::asio::ip::tcp::socket& s);
/// Puts a handle taken out by `soltarSocket` into `s`.
void tomarSocket(boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp protocolo, SocketNativo n, boost::system::error_code& ec);
/// Closes such a handle.
void cerrarSocket(SocketNativo s);

/// Starts connecting `s` (open and non-blocking) to `destino` without waiting: no error when it
/// is connected already (to this computer it mostly is), `in_progress` or `would_block` while it
/// is on its way, else the refusal.
void conectarSinEsperar(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& destino,
                        boost::system::error_code& ec);

}  // namespace plataforma
