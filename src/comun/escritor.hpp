#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace comun {

/// What a child process can write into directly: a file descriptor (POSIX) or a HANDLE (Win32).
using ManejadorNativo = std::intptr_t;

/// Something that takes bytes: a log file, standard output, a copy to several of them.
/// `escribir` takes the whole text at once; implementations are safe from any thread.
class Escritor {
 public:
  virtual ~Escritor() = default;
  virtual void escribir(std::string_view texto) = 0;
  /// Like `escribir`, and says whether all of it was written (a file on a full disk says no).
  virtual bool escribirTodo(std::string_view texto) {
    escribir(texto);
    return true;
  }
  /// A whole log line of the given syslog priority (3 error, 4 warning, 6 information): only
  /// a system log tells them apart; everything else writes the line as it is.
  virtual bool escribirLinea(std::string_view linea, int prioridad) {
    (void)prioridad;
    return escribirTodo(linea);
  }
  /// The system handle behind it, when a child process may be pointed straight at it.
  virtual std::optional<ManejadorNativo> nativo() const { return std::nullopt; }
};

using EscritorPtr = std::shared_ptr<Escritor>;

/// Accepts everything and keeps nothing.
class Descarte final : public Escritor {
 public:
  void escribir(std::string_view) override {}
};

/// Writes everything to each of its writers, in their order.
class Copia final : public Escritor {
 public:
  explicit Copia(std::vector<EscritorPtr> destinos) : destinos_(std::move(destinos)) {}
  void escribir(std::string_view texto) override;
  /// Whether the first destination, the record (a file), took all of it; the others are
  /// mirrors (a console), whose failures must not cost the record a line.
  bool escribirTodo(std::string_view texto) override;
  bool escribirLinea(std::string_view linea, int prioridad) override;

 private:
  std::vector<EscritorPtr> destinos_;
};

/// A log's lines for a system log that reads syslog's priority prefixes (systemd's journal from
/// a service's standard error): each line without its date, as "<3>mensaje". Lines of a
/// message after its first take the message's priority too.
class ConPrioridad final : public Escritor {
 public:
  explicit ConPrioridad(EscritorPtr destino) : destino_(std::move(destino)) {}
  void escribir(std::string_view texto) override { (void)escribirLinea(texto, 6); }
  bool escribirTodo(std::string_view texto) override { return escribirLinea(texto, 6); }
  bool escribirLinea(std::string_view linea, int prioridad) override;

 private:
  EscritorPtr destino_;
};

/// Gathers what it is given and hands it to `destino` in large writes: once `tamano` bytes are
/// waiting, at least every `cada`, and at its end. For a log written at every request (the access
/// log), where a system call per line would cost the server more than the line. A line can wait
/// up to `cada` before it reaches the file.
class ConBufer final : public Escritor {
 public:
  ConBufer(EscritorPtr destino, std::size_t tamano, std::chrono::milliseconds cada);
  ~ConBufer() override;
  ConBufer(const ConBufer&) = delete;
  ConBufer& operator=(const ConBufer&) = delete;
  void escribir(std::string_view texto) override;

 private:
  void vaciar(std::unique_lock<std::mutex>& l);

  EscritorPtr destino_;
  std::size_t tamano_;
  std::chrono::milliseconds cada_;
  std::mutex mu_;
  std::mutex escritura_;  // taken in the order the text was gathered: lines never change places
  std::condition_variable cv_;
  std::string pendiente_;
  bool fin_ = false;
  std::thread vaciador_;
};

/// Keeps what it is given in memory (captured output of a command).
class Memoria final : public Escritor {
 public:
  void escribir(std::string_view texto) override;
  std::string texto() const;

 private:
  mutable std::mutex mu_;
  std::string texto_;
};

}  // namespace comun
