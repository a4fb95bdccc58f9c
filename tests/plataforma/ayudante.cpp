// A child program for the process tests. Its first argument says what to do.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include "comun/cancelacion.hpp"
#include "plataforma/consola.hpp"
#include "plataforma/proceso.hpp"
#include "plataforma/sistema.hpp"

using namespace std::chrono_literals;

int main(int argc_, char** argv_) {
  // Arguments as UTF-8 on every system (Windows' narrow argv is in the ANSI code page).
  std::vector<std::string> todos = plataforma::argumentosDelPrograma(argc_, argv_);
  todos.insert(todos.begin(), "ayudante");
  int argc = static_cast<int>(todos.size());
  std::vector<const char*> argv;
  for (auto& a : todos) argv.push_back(a.c_str());
  std::string que = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return argc > i ? std::string(argv[i]) : std::string(); };
  if (que == "salir") return std::atoi(argv[2]);
  if (que == "dormir") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return argc > 3 ? std::atoi(argv[3]) : 0;
  }
  if (que == "eco") {
    for (int i = 2; i < argc; ++i) std::cout << "[" << argv[i] << "]\n";
    std::cout.flush();
    std::cerr << "por error\n";
    return 0;
  }
  if (que == "entorno") {
    const char* v = std::getenv(argv[2]);
    std::cout << (v ? v : "<sin valor>") << "\n";
    return 0;
  }
  if (que == "abiertos") {
    // The descriptors this process has (POSIX), or whether the handle given is valid in it (Windows).
#ifdef _WIN32
    DWORD banderas = 0;
    std::cout << (GetHandleInformation(reinterpret_cast<HANDLE>(std::strtoull(argv[2], nullptr, 10)), &banderas) ? "si" : "no")
              << "\n";
#else
    std::string lista;
    for (int fd = 0; fd < 65536; ++fd)
      if (::fcntl(fd, F_GETFD) != -1) lista += (lista.empty() ? "" : " ") + std::to_string(fd);
    std::cout << lista << "\n";
#endif
    return 0;
  }
  if (que == "carpeta") {
    std::cout << std::filesystem::current_path().string() << "\n";
    return 0;
  }
  if (que == "/S") {
    // An installer's stand-in: once "<itself>.sigue" appears, it writes "<itself>.instalado"
    // with its argument and whether it has a console.
#ifdef _WIN32
    wchar_t ruta[MAX_PATH];
    GetModuleFileNameW(nullptr, ruta, MAX_PATH);
    std::filesystem::path yo(ruta);
    const bool consola = GetConsoleWindow() != nullptr;
#else
    std::filesystem::path yo = std::filesystem::read_symlink("/proc/self/exe");
    const bool consola = false;
#endif
    for (int i = 0; i < 1000 && !std::filesystem::exists(yo.string() + ".sigue"); ++i) std::this_thread::sleep_for(20ms);
    std::ofstream(yo.string() + ".instalado") << que << (consola ? " con consola" : " sin consola");
    return 0;
  }
  if (que == "esperar-archivo") {
    // Ends in order (status 0) once the file appears: the test's stand-in for a shutdown request.
    while (!std::filesystem::exists(arg(2))) std::this_thread::sleep_for(20ms);
    if (argc > 3) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
    return 0;
  }
  if (que == "padre") {
    // Ties its children to itself, starts one that would sleep for a minute (as the user of the
    // third argument, when given), says its pid, waits.
    boost::asio::io_context io;
    auto atar = plataforma::prepararHijos();
    plataforma::Comando c{plataforma::rutaDelEjecutable().value(), {"dormir", "60000"}, "", {}, 0};
    if (argc > 3) c.usuario = arg(3);
    auto h = plataforma::Hijo::arrancar(io.get_executor(), c, nullptr);
    if (!h) return 3;
    if (atar) atar(**h);
    {
      std::ofstream(arg(2) + ".tmp") << (*h)->pid() << "\n";
    }
    std::filesystem::rename(arg(2) + ".tmp", arg(2));
    std::this_thread::sleep_for(120s);
    return 0;
  }
  if (que == "interrumpible") {
    // Waits for Ctrl+C (or a termination request), then says so and ends in order.
    boost::asio::io_context io;
    comun::Cancelacion senal;
    plataforma::Interrupcion interrupcion(io.get_executor(), senal);
    auto aviso = senal.alCancelar([&] { boost::asio::post(io, [&] { io.stop(); }); });
    std::cout << "listo" << std::endl;
    auto trabajo = boost::asio::make_work_guard(io);
    io.run();
    std::cout << "cancelado" << std::endl;
    return 0;
  }
  std::cerr << "ayudante: no sé hacer «" << que << "»\n";
  return 100;
}
