/*
 * Lists the machine's IPv4 addresses and supplies the Windows side of the socket calls. The
 * address list comes from walking the network adapters that are up and writing each accepted
 * address as dotted text. The socket functions are either thin wrappers over Winsock and Asio,
 * which move a native handle in or out of an Asio socket, or fixed answers for something not
 * offered here. Callers must therefore be ready for an empty list, false or
 * operation_not_supported. The functions share no state.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "plataforma/red.hpp"
#include "plataforma/escucha.hpp"

namespace plataforma {

std::vector<std::string> direccionesDeRed() {
  std::vector<std::string> lista;
  ULONG largo = 16 * 1024;
  std::vector<unsigned char> espacio;
  // Starting as an overflow lets the loop make its first call.
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // When the buffer is too small the call writes the needed size into largo, and the next turn
  // grows espacio to it. Adapters can appear between two calls, hence a third try.
  for (int intento = 0; intento < 3 && r == ERROR_BUFFER_OVERFLOW; ++intento) {
    espacio.resize(largo);
    r = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(espacio.data()), &largo);
  }
  // A failure and a machine with no adapters both give an empty list.
  if (r != NO_ERROR) return lista;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(espacio.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      unsigned char b[4];
      if (sa->sa_family == AF_INET) {
        std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
        std::memcpy(b, a6->s6_addr + 12, 4);
      } else {
        continue;
      }
      // 169.254.x.x is link-local, what Windows gives itself when no DHCP server answers.
      if (b[0] == 169 && b[1] == 254) continue;
      char texto[16];
      std::snprintf(texto, sizeof texto, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      lista.emplace_back(texto);
    }
  }
  return lista;
}

// A socket shared by several completion ports is not supported: one thread accepts and hands over.
std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> escuchasPorBucle(boost::asio::ip::tcp::acceptor&,
                                                                              const std::vector<boost::asio::any_io_executor>&) {
  return {};
}

void cederEscucha(boost::asio::ip::tcp::acceptor&) {}

// Windows delays acknowledgements too (up to 200 ms), and the option that would change it for a
// socket (SIO_TCP_SET_ACK_FREQUENCY) came with Windows 10 and cannot be measured here: the pool
// closes its connections to the workers after each answer there.
bool acuseInmediato() { return false; }

void acusarAlInstante(boost::asio::ip::tcp::socket&) {}

void reusarPuerto(boost::asio::ip::tcp::acceptor&) {}

bool sinEspera() { return false; }

void cerrarSocket(SocketNativo s) {
  if (s != kSinSocket) ::closesocket(static_cast<SOCKET>(s));
}

// After a successful release the caller owns the handle and must close it or hand it to
// tomarSocket.
SocketNativo soltarSocket(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  auto n = s.release(ec);
  return ec ? kSinSocket : static_cast<SocketNativo>(n);
}

void tomarSocket(boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp protocolo, SocketNativo n, boost::system::error_code& ec) {
  s.assign(protocolo, static_cast<SOCKET>(n), ec);
}

void conectarSinEsperar(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& destino,
                        boost::system::error_code& ec) {
  ec = {};
  // On a non-blocking socket the usual outcome is WSAEWOULDBLOCK: ec is then set although the
  // connection is under way.
  if (::connect(s.native_handle(), destino.data(), static_cast<int>(destino.size())) == 0) return;
  ec = boost::system::error_code(::WSAGetLastError(), boost::system::system_category());
}

std::size_t enviarSinEsperar(boost::asio::ip::tcp::socket&, const boost::asio::const_buffer*, std::size_t,
                             boost::system::error_code& ec, bool) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

std::size_t recibirSinEsperar(boost::asio::ip::tcp::socket&, const boost::asio::mutable_buffer*, std::size_t,
                              boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

}  // namespace plataforma
