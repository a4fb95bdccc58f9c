#pragma once

// Debian's systemd booted as PID 1 of private namespaces (systemd_privado.sh), for the tests
// that need a real service manager.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "apoyo/corrida.hpp"

/// A systemd of the test's own; everything it runs lives in its namespaces and dies with it.
class Systemd {
 public:
  Systemd() {
    std::vector<std::string> args{SYSTEMD_PRIVADO};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&unshare_, SYSTEMD_PRIVADO, nullptr, nullptr, argv.data(), environ) != 0) return;
    // The script becomes unshare once it has set the control groups up (its helpers are its
    // children until then); unshare forks once: its child becomes the namespace's PID 1, systemd.
    const std::string proc = "/proc/" + std::to_string(unshare_);
    for (int i = 0; i < 200 && pid1_ <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string nombre;
      std::ifstream(proc + "/comm") >> nombre;
      if (nombre != "unshare") continue;
      std::ifstream hijos(proc + "/task/" + std::to_string(unshare_) + "/children");
      hijos >> pid1_;
    }
  }
  ~Systemd() {
    if (unshare_ <= 0) return;
    // Killing PID 1 ends everything in the namespace, and unshare with it; without one found
    // (the script never got as far), the script itself.
    ::kill(pid1_ > 0 ? pid1_ : unshare_, SIGKILL);
    ::waitpid(unshare_, nullptr, 0);
    // The system's control groups (the script named them after its own pid), deepest first,
    // once its last processes are gone.
    const std::string guion =
        "for i in $(seq 50); do hay=0; for d in $(find /sys/fs/cgroup -maxdepth 8 -type d -name moskela-pruebas-" +
        std::to_string(unshare_) +
        " -prune -print 2>/dev/null); do find \"$d\" -depth -type d -exec rmdir {} + 2>/dev/null || hay=1; done; "
        "[ $hay = 0 ] && exit 0; sleep 0.1; done; exit 1";
    correrPrograma("/bin/sh", {"-c", guion}, "/");
  }

  /// Waits until the system has booted.
  bool listo() {
    for (int i = 0; i < 120; ++i) {
      auto r = en({"systemctl", "is-system-running"});
      if (r.salida.find("running") != std::string::npos || r.salida.find("degraded") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  /// Runs a program inside, for at most four minutes.
  Corrida en(const std::vector<std::string>& args) const {
    std::vector<std::string> todos{"240", "nsenter", "-t", std::to_string(pid1_), "-a"};
    todos.insert(todos.end(), args.begin(), args.end());
    return correrPrograma("/usr/bin/timeout", todos, "/");
  }
  std::string propiedad(const std::string& p) const {
    auto r = en({"systemctl", "show", "-p", p, "--value", "PuntoDeVenta.service"});
    while (!r.salida.empty() && r.salida.back() == '\n') r.salida.pop_back();
    return r.salida;
  }
  /// The system's control groups as the host sees them (/proc/<its PID 1>/cgroup).
  std::string gruposVistosDeFuera() const {
    std::ifstream f("/proc/" + std::to_string(pid1_) + "/cgroup");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  /// The names of the processes running inside.
  std::string procesos() const { return en({"ps", "-eo", "comm="}).salida; }

 private:
  pid_t unshare_ = -1;
  pid_t pid1_ = -1;
};

/// Polls `f` every 250 ms for at most `limite`.
template <typename F>
bool dentroDe(std::chrono::seconds limite, F f) {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return f();
}

