/*
 * Keeps a count and an error for each kind of call; `fallaDe` takes one count at a time by
 * compare-and-swap.
 */
#include "plataforma/llamadas.hpp"

#include <atomic>

namespace plataforma {

namespace {
constexpr int kLlamadas = 6;
struct Armada {
  std::atomic<int> veces{0};
  std::atomic<int> error{0};
};
Armada armadas[kLlamadas];
}  // namespace

void fallarProximas(Llamada l, int error, int veces) {
  auto& a = armadas[static_cast<int>(l)];
  // The error goes in first, so whoever takes a count finds it already there.
  a.error.store(error);
  a.veces.store(veces);
}

int fallaDe(Llamada l) {
  auto& a = armadas[static_cast<int>(l)];
  int n = a.veces.load(std::memory_order_relaxed);
  while (n > 0)
    if (a.veces.compare_exchange_weak(n, n - 1)) return a.error.load();
  return 0;
}

}  // namespace plataforma
