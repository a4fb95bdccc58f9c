#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include <zlib.h>

#include "comun/error.hpp"
#include "comun/escritor.hpp"

namespace comun {

/// Compresses what it is given into a gzip stream (default level) handed to `destino` as it
/// arrives: nothing is held whole in memory. The first failure is kept and later writes are
/// dropped. Used by one writer at a time.
class Gzip final : public Escritor {
 public:
  using Destino = std::function<Resultado<void>(std::string_view)>;
  explicit Gzip(Destino destino);
  ~Gzip() override;
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  void escribir(std::string_view t) override;

  /// When something was last given (or when this was made).
  std::chrono::steady_clock::time_point ultimo() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ultimo_.load(std::memory_order_relaxed)));
  }

  /// Ends the stream; the error of compressing or of the destination, if any.
  Resultado<void> cerrar();

 private:
  void empujar(int modo);

  Destino destino_;
  z_stream z_{};
  bool iniciado_ = false;
  std::optional<Error> error_;
  std::atomic<std::chrono::steady_clock::rep> ultimo_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

}  // namespace comun
