#include "plataforma/consola.hpp"

#include <windows.h>

#include <cstdlib>

#include <list>
#include <mutex>

#include <boost/asio/post.hpp>

namespace plataforma {

namespace {
// The console's code pages as the program found them: the console is the user's, and a cmd
// window left at 65001 shows the next program's accents wrong.
UINT salidaAntes = 0, entradaAntes = 0;
void devolverPaginas() {
  if (salidaAntes) SetConsoleOutputCP(salidaAntes);
  if (entradaAntes) SetConsoleCP(entradaAntes);
}
}  // namespace

void prepararConsola() {
  salidaAntes = GetConsoleOutputCP();
  entradaAntes = GetConsoleCP();
  SetConsoleOutputCP(65001);
  SetConsoleCP(65001);
  if (salidaAntes || entradaAntes) std::atexit(devolverPaginas);
}

namespace {

struct Registro {
  boost::asio::any_io_executor ex;
  comun::Cancelacion senal;
};

std::mutex mu;
std::list<Registro> registros;
HANDLE terminado = nullptr;  // set when the last Interrupcion is gone

BOOL WINAPI alControl(DWORD tipo) {
  {
    std::lock_guard l(mu);
    for (auto& r : registros) {
      auto s = r.senal;
      boost::asio::post(r.ex, [s] { s.cancelar(); });
    }
  }
  // For closing, log-off and shutdown Windows ends the process once the handler returns: wait
  // until the run has stopped (Windows allows this only a few seconds).
  if (tipo == CTRL_CLOSE_EVENT || tipo == CTRL_LOGOFF_EVENT || tipo == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(terminado, INFINITE);
  return TRUE;
}

}  // namespace

struct Interrupcion::Impl {
  std::list<Registro>::iterator pos;
};

// Windows has no SIGHUP: a console run's logs are reopened when they rotate, never on request.
Interrupcion::Interrupcion(boost::asio::any_io_executor ex, comun::Cancelacion senal, std::function<void()>)
    : impl_(std::make_unique<Impl>()) {
  std::lock_guard l(mu);
  if (!terminado) terminado = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ResetEvent(terminado);
  if (registros.empty()) SetConsoleCtrlHandler(alControl, TRUE);
  impl_->pos = registros.insert(registros.end(), Registro{std::move(ex), std::move(senal)});
}

Interrupcion::~Interrupcion() {
  std::lock_guard l(mu);
  registros.erase(impl_->pos);
  if (registros.empty()) {
    SetConsoleCtrlHandler(alControl, FALSE);
    SetEvent(terminado);
  }
}

}  // namespace plataforma
