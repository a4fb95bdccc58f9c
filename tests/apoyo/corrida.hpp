#pragma once
// The tests' process runner: a program started as a user would start it, waited for or left
// running in the background, its output in files.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

/// One run of a program as a user would start it: arguments, folder, standard input; what it
/// wrote on standard output and standard error, and its exit code.
struct Corrida {
  int codigo = -1;
  std::string salida;
  std::string error;
};

inline std::string leerTodo(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

/// Starts `programa` with `args` in `carpeta`: standard input from the file `entrada`, standard
/// output to the file `salida` or, when `tuboDeSalida` is not negative, to that descriptor,
/// standard error to the file `error`. The child's id, or -1 when it could not start.
inline pid_t lanzarPrograma(const std::string& programa, const std::vector<std::string>& args,
                            const std::filesystem::path& carpeta, const std::filesystem::path& entrada,
                            const std::filesystem::path& salida, const std::filesystem::path& error,
                            int tuboDeSalida = -1) {
  posix_spawn_file_actions_t acciones;
  posix_spawn_file_actions_init(&acciones);
  posix_spawn_file_actions_addopen(&acciones, 0, entrada.c_str(), O_RDONLY, 0);
  if (tuboDeSalida >= 0)
    posix_spawn_file_actions_adddup2(&acciones, tuboDeSalida, 1);
  else
    posix_spawn_file_actions_addopen(&acciones, 1, salida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&acciones, 2, error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&acciones, carpeta.c_str());
  std::vector<std::string> todos{programa};
  todos.insert(todos.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : todos) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, programa.c_str(), &acciones, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&acciones);
  return pid;
}

inline Corrida correrPrograma(const std::string& programa, const std::vector<std::string>& args,
                              const std::filesystem::path& carpeta, const std::string& entrada = "") {
  auto tmp = std::filesystem::temp_directory_path() / ("moskela-corrida-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  auto fEntrada = tmp / "entrada", fSalida = tmp / "salida", fError = tmp / "error";
  std::ofstream(fEntrada, std::ios::binary) << entrada;
  Corrida r;
  if (pid_t pid = lanzarPrograma(programa, args, carpeta, fEntrada, fSalida, fError); pid > 0) {
    int estado = 0;
    waitpid(pid, &estado, 0);
    r.codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
  }
  r.salida = leerTodo(fSalida);
  r.error = leerTodo(fError);
  std::filesystem::remove_all(tmp);
  return r;
}

/// A program left running in the background, its output going to files.
struct EnMarcha {
  pid_t pid = -1;
  std::filesystem::path salida, error;
  int codigo = -1;

  int tuberia = -1;  // with `porTuberia`: the reading end of standard output, until `cerrarTuberia`

  /// With `porTuberia` standard output is a pipe, copied into the same file until
  /// `cerrarTuberia` closes its reading end (as a `| head` that ends does).
  EnMarcha(const std::string& programa, const std::vector<std::string>& args, const std::filesystem::path& carpeta,
           bool porTuberia = false) {
    salida = carpeta / ("salida-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    error = salida.string() + ".err";
    int tubo[2] = {-1, -1};
    if (porTuberia && ::pipe2(tubo, O_CLOEXEC) == 0) {
      tuberia = tubo[0];
      ::fcntl(tuberia, F_SETFL, O_NONBLOCK);  // the reading end only: the program writes as usual
      std::ofstream(salida).flush();
    }
    pid = lanzarPrograma(programa, args, carpeta, "/dev/null", salida, error, tubo[1]);
    if (tubo[1] >= 0) ::close(tubo[1]);
  }
  /// What the pipe holds now goes to the file.
  void vaciarTuberia() {
    char buf[4096];
    ssize_t n;
    while (tuberia >= 0 && (n = ::read(tuberia, buf, sizeof buf)) > 0) std::ofstream(salida, std::ios::app).write(buf, n);
  }
  /// Closes the pipe's reading end: the program's next write to standard output finds it broken.
  void cerrarTuberia() {
    vaciarTuberia();
    if (tuberia >= 0) ::close(tuberia);
    tuberia = -1;
  }
  /// Waits until standard output holds `texto` (true), or the program ended or the time passed.
  bool esperarTexto(const std::string& texto, std::chrono::seconds limite = std::chrono::seconds(120)) {
    auto fin = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fin) {
      vaciarTuberia();
      if (leerTodo(salida).find(texto) != std::string::npos) return true;
      if (terminado()) return leerTodo(salida).find(texto) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  bool terminado() {
    if (pid < 0) return true;
    int estado = 0;
    if (waitpid(pid, &estado, WNOHANG) != pid) return false;
    codigo = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
    pid = -1;
    return true;
  }
  /// Sends a signal and waits for the end; the exit code (128 + signal when killed by it).
  int senal(int s) {
    if (pid > 0) ::kill(pid, s);
    while (!terminado()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return codigo;
  }
  std::string textoSalida() const { return leerTodo(salida); }
  std::string textoError() const { return leerTodo(error); }
  ~EnMarcha() {
    if (pid > 0) senal(SIGKILL);
    if (tuberia >= 0) ::close(tuberia);
  }
};
