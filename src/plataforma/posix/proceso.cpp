#include "plataforma/proceso.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

extern char** environ;

namespace asio = boost::asio;

namespace plataforma {

namespace {

// Set by prepararHijos: later children get a parent-death signal.
std::atomic<bool> atarHijos{false};

std::error_code errnoDe(int e) { return {e, std::generic_category()}; }

std::string buscarEnPath(const std::string& programa) {
  if (programa.find('/') != std::string::npos) return programa;
  const char* path = std::getenv("PATH");
  if (!path) return programa;
  std::string_view resto(path);
  while (true) {
    auto dos = resto.find(':');
    std::string carpeta(resto.substr(0, dos));
    if (carpeta.empty()) carpeta = ".";
    std::string candidato = carpeta + "/" + programa;
    if (::access(candidato.c_str(), X_OK) == 0) return candidato;
    if (dos == std::string_view::npos) break;
    resto.remove_prefix(dos + 1);
  }
  return programa;
}

std::vector<std::string> entornoCon(const std::vector<std::string>& adiciones) {
  // Later values win, as with any environment given twice.
  std::vector<std::string> orden;
  std::map<std::string, std::string> valores;
  auto poner = [&](const std::string& kv) {
    auto igual = kv.find('=');
    std::string clave = kv.substr(0, igual);
    if (!valores.count(clave)) orden.push_back(clave);
    valores[clave] = kv;
  };
  for (char** e = environ; e && *e; ++e) poner(*e);
  for (const auto& kv : adiciones) poner(kv);
  std::vector<std::string> r;
  for (const auto& k : orden) r.push_back(valores[k]);
  return r;
}

}  // namespace

std::string Fin::texto() const {
  if (senal != 0) return fmt::format("terminado por la señal {}", senal);
  if (codigo == 0) return "<nil>";
  return fmt::format("exit status {}", codigo);
}

struct Hijo::Impl {
  asio::any_io_executor ex;
  pid_t pid = -1;
  int pidfd = -1;
  std::mutex mu;
  bool recogido = false;  // once waited for, the pid may belong to another process
  bool suelto = false;
  Fin fin;
  std::thread copia;  // copies a pipe into a writer that has no system handle

  ~Impl() {
    if (pidfd >= 0) ::close(pidfd);
    if (copia.joinable()) copia.join();
  }

  Fin recoger(int opciones) {
    int estado = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &estado, opciones);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return {-1, 0};
      break;
    }
    Fin f;
    if (WIFEXITED(estado)) f.codigo = WEXITSTATUS(estado);
    else if (WIFSIGNALED(estado)) { f.senal = WTERMSIG(estado); f.codigo = -1; }
    return f;
  }
};

Hijo::Hijo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Hijo::~Hijo() {
  if (!impl_) return;
  std::lock_guard l(impl_->mu);
  if (!impl_->recogido && !impl_->suelto) {
    // A child nobody waits for is not left as a zombie.
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    impl_->recoger(0);
    impl_->recogido = true;
  }
}

comun::Resultado<std::unique_ptr<Hijo>> Hijo::arrancar(asio::any_io_executor ex, const Comando& c,
                                                       comun::EscritorPtr salida) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::string programa = buscarEnPath(c.programa);
  std::vector<std::string> args;
  args.push_back(c.programa);
  args.insert(args.end(), c.argumentos.begin(), c.argumentos.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> entorno = entornoCon(c.entorno);
  std::vector<char*> envp;
  for (auto& e : entorno) envp.push_back(e.data());
  envp.push_back(nullptr);

  bool suelto = (c.banderas & banderas::breakaway) != 0;
  bool atar = atarHijos.load() && !suelto;
  pid_t padre = ::getpid();

  int entrada = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (entrada < 0) return comun::falla(comun::errorDeSistema("abrir", "/dev/null", errnoDe(errno)));
  int tuberia[2] = {-1, -1};
  int fdSalida = -1;
  auto nativo = salida ? salida->nativo() : std::nullopt;
  if (salida && !nativo) {
    if (::pipe2(tuberia, O_CLOEXEC) != 0) {
      ::close(entrada);
      return comun::falla(comun::Error(fmt::format("no se pudo arrancar {}: {}", c.programa, comun::textoDeSistema(errnoDe(errno)))));
    }
    fdSalida = tuberia[1];
  } else if (nativo) {
    fdSalida = static_cast<int>(*nativo);
  } else {
    fdSalida = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  int aviso[2];
  if (::pipe2(aviso, O_CLOEXEC) != 0) {
    ::close(entrada);
    return comun::falla(comun::Error(fmt::format("no se pudo arrancar {}: {}", c.programa, comun::textoDeSistema(errnoDe(errno)))));
  }
  const char* carpeta = c.carpeta.empty() ? nullptr : c.carpeta.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    // Child.
    if (atar) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != padre) ::_exit(127);
    }
    if (suelto) ::setsid();
    else ::setpgid(0, 0);
    sigset_t vacio;
    sigemptyset(&vacio);
    ::sigprocmask(SIG_SETMASK, &vacio, nullptr);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(s, SIG_DFL);
    int err = 0;
    if (::dup2(entrada, 0) < 0 || ::dup2(fdSalida, 1) < 0 || ::dup2(fdSalida, 2) < 0) err = errno;
    if (!err && carpeta && ::chdir(carpeta) != 0) err = errno;
    if (!err) {
      ::execve(programa.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t nada = ::write(aviso[1], &err, sizeof err);
    (void)nada;
    ::_exit(127);
  }
  int errFork = errno;
  ::close(aviso[1]);
  ::close(entrada);
  if (tuberia[1] >= 0) ::close(tuberia[1]);
  if (!nativo && !salida) ::close(fdSalida);
  if (pid < 0) {
    ::close(aviso[0]);
    if (tuberia[0] >= 0) ::close(tuberia[0]);
    return comun::falla(comun::Error(fmt::format("no se pudo arrancar {}: {}", c.programa, comun::textoDeSistema(errnoDe(errFork))), errnoDe(errFork)));
  }
  int errHijo = 0;
  ssize_t n;
  do n = ::read(aviso[0], &errHijo, sizeof errHijo);
  while (n < 0 && errno == EINTR);
  ::close(aviso[0]);

  auto impl = std::make_unique<Impl>();
  impl->ex = ex;
  impl->pid = pid;
  if (n == static_cast<ssize_t>(sizeof errHijo)) {
    impl->recoger(0);
    impl->recogido = true;
    if (tuberia[0] >= 0) ::close(tuberia[0]);
    std::string donde = errHijo == ENOENT || errHijo == EACCES || errHijo == ENOEXEC ? c.programa : c.carpeta;
    return comun::falla(comun::Error(
        fmt::format("no se pudo arrancar {}: {}", donde, comun::textoDeSistema(errnoDe(errHijo))), errnoDe(errHijo)));
  }
  impl->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (tuberia[0] >= 0) {
    int lectura = tuberia[0];
    impl->copia = std::thread([lectura, salida] {
      char buf[16384];
      for (;;) {
        ssize_t r = ::read(lectura, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        salida->escribir(std::string_view(buf, static_cast<std::size_t>(r)));
      }
      ::close(lectura);
    });
  }
  return std::unique_ptr<Hijo>(new Hijo(std::move(impl)));
}

std::int64_t Hijo::pid() const { return impl_->pid; }

asio::awaitable<Fin> Hijo::esperar() {
  if (impl_->pidfd >= 0) {
    // The pidfd becomes readable when the child has ended; the stream takes its own copy.
    asio::posix::stream_descriptor d(impl_->ex, ::dup(impl_->pidfd));
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
  } else {
    // Without pidfds (old kernels), look every 50 ms without reaping.
    asio::steady_timer t(impl_->ex);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
        break;
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  std::lock_guard l(impl_->mu);
  if (!impl_->recogido) {
    impl_->fin = impl_->recoger(0);
    impl_->recogido = true;
  }
  co_return impl_->fin;
}

Fin Hijo::esperarBloqueando() {
  Fin f;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->recogido) {
      impl_->fin = impl_->recoger(0);
      impl_->recogido = true;
    }
    f = impl_->fin;
  }
  if (impl_->copia.joinable()) impl_->copia.join();
  return f;
}

void Hijo::matar() {
  std::lock_guard l(impl_->mu);
  if (impl_->recogido) return;
  ::kill(-impl_->pid, SIGKILL);
  ::kill(impl_->pid, SIGKILL);
}

void Hijo::soltar() {
  std::lock_guard l(impl_->mu);
  impl_->suelto = true;
}

comun::Resultado<Fin> ejecutar(const Comando& c, comun::EscritorPtr salida) {
  // The executor is only needed for esperar(); a blocking run never uses it.
  static asio::io_context sinUso;
  auto h = Hijo::arrancar(sinUso.get_executor(), c, std::move(salida));
  if (!h) return tl::unexpected(h.error());
  return (*h)->esperarBloqueando();
}

AlArrancar prepararHijos() {
  atarHijos = true;
  return {};
}

}  // namespace plataforma
