#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "plataforma/red.hpp"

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

}  // namespace plataforma
