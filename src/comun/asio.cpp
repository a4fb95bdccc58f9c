// Asio is compiled once here instead of in every file that uses it: builds stay fast.
#include "comun/asio.hpp"

#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL)
#include <mutex>
#include <new>
#include <vector>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/version.hpp>

namespace {

// Written for Boost 1.81's object pool: the specialisation below replaces a private function of
// it. A new Boost must be checked against it again; the test
// RegistrosDeSockets.VanABloquesAparteSeReusanYSeVanConElBucle shows whether it still applies.
static_assert(BOOST_VERSION == 108100, "asio.cpp especializa el almacén interno de Boost 1.81: revísalo con esta versión");

// Asio's object pool never gives a socket's record back while its event loop lives, and makes one
// with `new` whenever more sockets are open than ever before. After 10,000 connections those
// 10,000 small records sat one in each page of what the connections had used, and kept about
// 40 MB from going back to the system. Here they come from dense blocks that are never freed (Asio
// would keep the records anyway), so the rest of the heap can be given back.
class Bloques {
 public:
  void* tomar() {
    std::lock_guard cerrojo(mu_);
    ++hechos_;
    if (libres_ != nullptr) {
      Libre* primero = libres_;
      libres_ = primero->siguiente;
      return primero;
    }
    if (bloques_.empty() || usados_ == kPorBloque) {
      bloques_.push_back(static_cast<unsigned char*>(::operator new(kPorBloque * kTamano)));
      usados_ = 0;
    }
    return bloques_.back() + kTamano * usados_++;
  }
  void soltar(void* p) {
    std::lock_guard cerrojo(mu_);
    --hechos_;
    libres_ = new (p) Libre{libres_};
  }
  comun::RegistrosDeSockets cuenta() {
    std::lock_guard cerrojo(mu_);
    return {hechos_, bloques_.size()};
  }

 private:
  using Registro = boost::asio::detail::epoll_reactor::descriptor_state;
  struct Libre {
    Libre* siguiente;
  };
  static constexpr std::size_t kAlineado = alignof(std::max_align_t);
  static constexpr std::size_t kTamano = (sizeof(Registro) + kAlineado - 1) / kAlineado * kAlineado;
  static_assert(kTamano >= sizeof(Libre) && alignof(Registro) <= kAlineado);
  // Blocks of 256 KiB, about 1,600 records each.
  static constexpr std::size_t kPorBloque = 256 * 1024 / kTamano;

  std::mutex mu_;
  std::vector<unsigned char*> bloques_;  // never freed: reachable for leak checkers
  std::size_t usados_ = 0;               // in the last block
  Libre* libres_ = nullptr;
  std::size_t hechos_ = 0;
};

Bloques& bloques() {
  // Never destroyed: event loops of static objects may outlive any order of destruction.
  static Bloques* b = new Bloques;
  return *b;
}

}  // namespace

namespace boost::asio::detail {

// Asio makes and destroys every record through these two; only this file compiles Asio's code
// that calls them, so the specialisations are seen before any use.
template <>
epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool bloqueo) {
  return new (bloques().tomar()) epoll_reactor::descriptor_state(bloqueo);
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  bloques().soltar(o);
}

}  // namespace boost::asio::detail

comun::RegistrosDeSockets comun::registrosDeSockets() { return bloques().cuenta(); }

#else

comun::RegistrosDeSockets comun::registrosDeSockets() { return {}; }

#endif

#include <boost/asio/impl/src.hpp>
