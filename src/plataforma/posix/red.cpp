#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "plataforma/red.hpp"
#include "plataforma/escucha.hpp"

namespace plataforma {

std::vector<std::string> direccionesDeRed() {
  std::vector<std::string> lista;
  ifaddrs* todas = nullptr;
  if (getifaddrs(&todas) != 0) return lista;
  for (ifaddrs* i = todas; i; i = i->ifa_next) {
    // IFF_RUNNING is the link's operational state: a cable adapter without its cable is up but not running.
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    unsigned char b[4];
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
      std::memcpy(b, a6->s6_addr + 12, 4);
    } else {
      continue;
    }
    if (b[0] == 169 && b[1] == 254) continue;
    char texto[16];
    std::snprintf(texto, sizeof texto, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    lista.emplace_back(texto);
  }
  freeifaddrs(todas);
  return lista;
}

std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> escuchasPorBucle(
    boost::asio::ip::tcp::acceptor& escucha, const std::vector<boost::asio::any_io_executor>& bucles) {
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> r;
  boost::system::error_code ec;
  auto protocolo = escucha.local_endpoint(ec).protocol();
  if (ec || !escucha.is_open()) return r;
  for (const auto& ex : bucles) {
    // A duplicate descriptor in each loop's own poller: the kernel wakes whichever loop waits.
    int copia = ::fcntl(escucha.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copia < 0) return {};
    auto a = std::make_shared<boost::asio::ip::tcp::acceptor>(ex);
    a->assign(protocolo, copia, ec);
    if (ec) {
      ::close(copia);
      return {};
    }
    r.push_back(std::move(a));
  }
  // Taken out of its own poller, or that loop would wake for every connection too.
  int original = escucha.release(ec);
  if (!ec) ::close(original);
  return r;
}

}  // namespace plataforma
