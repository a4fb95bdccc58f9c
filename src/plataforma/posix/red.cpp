#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/version.hpp>

#include "plataforma/red.hpp"
#include "plataforma/escucha.hpp"
#include "plataforma/llamadas.hpp"

namespace plataforma {

namespace {

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// Written for Boost 1.81's epoll reactor: the members named below are private and may change
// with any release. A new Boost must be checked against them again; the test
// EscuchasPorBucle.CadaCopiaQuedaExclusivaEnElPollerDeSuBucle shows whether the flag still lands.
static_assert(BOOST_VERSION == 108100, "red.cpp nombra miembros privados del reactor de Boost 1.81: revísalos con esta versión");
// Asio registers a descriptor in its loop's poller for every event, and a listener that every
// loop shares must be registered there as exclusive, as nginx's workers do: otherwise each new
// connection wakes every waiting loop, and all but one of them find nothing to accept (with 16
// loops, the accepts' contention on the socket's lock and the wake-ups were a sixth of the
// server's CPU for each new TLS connection). Asio has no setting for it, so these name the two
// members that hold a loop's epoll descriptor and a listener's registration in it (an explicit
// instantiation may name private members).
template <typename Etiqueta, typename Etiqueta::Tipo M>
struct Acceso {
  friend typename Etiqueta::Tipo miembro(Etiqueta) { return M; }
};
struct EpollDelBucle {
  using Tipo = int boost::asio::detail::epoll_reactor::*;
  friend Tipo miembro(EpollDelBucle);
};
template struct Acceso<EpollDelBucle, &boost::asio::detail::epoll_reactor::epoll_fd_>;
struct RegistroDelAceptador {
  using Tipo = boost::asio::detail::io_object_impl<boost::asio::detail::reactive_socket_service<boost::asio::ip::tcp>,
                                                   boost::asio::any_io_executor> boost::asio::ip::tcp::acceptor::*;
  friend Tipo miembro(RegistroDelAceptador);
};
template struct Acceso<RegistroDelAceptador, &boost::asio::ip::tcp::acceptor::impl_>;

// Registers `a` as an exclusive waiter in its own loop's poller, at the end of the listener's
// line of waiters. On a kernel that does not know the flag (before 4.5) the registration goes
// back to what Asio made.
void registrarExclusivo(boost::asio::ip::tcp::acceptor& a) {
  auto& contexto = boost::asio::query(a.get_executor(), boost::asio::execution::context);
  int poller = boost::asio::use_service<boost::asio::detail::epoll_reactor>(contexto).*miembro(EpollDelBucle{});
  auto* registro = (a.*miembro(RegistroDelAceptador{})).get_implementation().reactor_data_;
  int fd = a.native_handle();
  if (!registro || ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr) != 0) return;
  epoll_event ev{};
  ev.data.ptr = registro;
  // Asio asks nothing else of a listener; EPOLLPRI may not go with the exclusive flag.
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLET | EPOLLEXCLUSIVE;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev) == 0) return;
  ev.events = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLPRI | EPOLLET;  // Asio's own
  ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &ev);
}
#else
void registrarExclusivo(boost::asio::ip::tcp::acceptor&) {}
#endif

}  // namespace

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
    // A duplicate descriptor in each loop's own poller: the kernel wakes one loop that waits.
    int copia = ::fcntl(escucha.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copia < 0) return {};
    auto a = std::make_shared<boost::asio::ip::tcp::acceptor>(ex);
    a->assign(protocolo, copia, ec);
    if (ec) {
      ::close(copia);
      return {};
    }
    registrarExclusivo(*a);
    r.push_back(std::move(a));
  }
  // Taken out of its own poller, or that loop would wake for every connection too.
  int original = escucha.release(ec);
  if (!ec) ::close(original);
  return r;
}

bool acuseInmediato() {
#ifdef TCP_QUICKACK
  return true;
#else
  return false;
#endif
}

void acusarAlInstante(boost::asio::ip::tcp::socket& s) {
#ifdef TCP_QUICKACK
  int si = 1;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &si, sizeof si);
#else
  (void)s;
#endif
}

void cederEscucha(boost::asio::ip::tcp::acceptor& escucha) {
  // The kernel wakes the first exclusive waiter in the listener's line that is asleep, and the
  // line keeps the order in which the loops came: the first loops took nearly every connection
  // (nginx moves its workers to the end of the line the same way).
  if (escucha.is_open()) registrarExclusivo(escucha);
}

void reusarPuerto(boost::asio::ip::tcp::acceptor& a) {
  boost::system::error_code ig;
  a.set_option(boost::asio::socket_base::reuse_address(true), ig);
}

bool sinEspera() { return true; }

void cerrarSocket(SocketNativo s) {
  if (s != kSinSocket) ::close(static_cast<int>(s));
}

SocketNativo soltarSocket(boost::asio::ip::tcp::socket& s) {
  boost::system::error_code ec;
  auto n = s.release(ec);
  return ec ? kSinSocket : static_cast<SocketNativo>(n);
}

void tomarSocket(boost::asio::ip::tcp::socket& s, boost::asio::ip::tcp protocolo, SocketNativo n, boost::system::error_code& ec) {
  s.assign(protocolo, static_cast<int>(n), ec);
}

void conectarSinEsperar(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp::endpoint& destino,
                        boost::system::error_code& ec) {
  ec = {};
  if (::connect(s.native_handle(), destino.data(), static_cast<socklen_t>(destino.size())) == 0) return;
  ec = boost::system::error_code(errno == EINPROGRESS ? EINPROGRESS : errno, boost::system::system_category());
}

namespace {
// Up to 64 pieces in one call, as Asio's own sends do; the rest goes in the caller's next one.
constexpr std::size_t kPiezas = 64;

template <class Buffer>
std::size_t piezas(const Buffer* partes, std::size_t cuantas, iovec* v) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < cuantas && n < kPiezas; ++i) {
    if (partes[i].size() == 0) continue;
    v[n].iov_base = const_cast<void*>(static_cast<const void*>(partes[i].data()));
    v[n].iov_len = partes[i].size();
    ++n;
  }
  return n;
}
}  // namespace

namespace {
// One call that does not wait on the pieces given, tried again when a signal interrupts it; its
// result as Asio's calls give theirs (0 and the error, or the bytes).
template <class Buffer, class Llamar>
std::size_t sinEsperar(const Buffer* partes, std::size_t cuantas, boost::system::error_code& ec, Llamar llamar) {
  iovec v[kPiezas];
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = piezas(partes, cuantas, v);
  ec = {};
  if (m.msg_iovlen == 0) return 0;
  for (;;) {
    const ssize_t r = llamar(m);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}
}  // namespace

std::size_t enviarSinEsperar(boost::asio::ip::tcp::socket& s, const boost::asio::const_buffer* partes, std::size_t cuantas,
                             boost::system::error_code& ec, bool mas) {
  return sinEsperar(partes, cuantas, ec, [&](msghdr& m) -> ssize_t {
    if (int e = fallaDe(Llamada::enviar)) {
      errno = e;
      return -1;
    }
    return ::sendmsg(s.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL | (mas ? MSG_MORE : 0));
  });
}

std::size_t recibirSinEsperar(boost::asio::ip::tcp::socket& s, const boost::asio::mutable_buffer* partes, std::size_t cuantas,
                              boost::system::error_code& ec) {
  bool alFin = false;
  auto n = sinEsperar(partes, cuantas, ec, [&](msghdr& m) -> ssize_t {
    auto r = ::recvmsg(s.native_handle(), &m, MSG_DONTWAIT);
    alFin = r == 0;
    return r;
  });
  if (alFin && !ec) ec = boost::asio::error::eof;
  return n;
}


}  // namespace plataforma
