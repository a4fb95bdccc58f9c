#include "plataforma/proceso.hpp"
#include "plataforma/llamadas.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <linux/close_range.h>
#include <map>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "plataforma/posix/limites.hpp"
#include "plataforma/posix/usuarios.hpp"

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
    // An empty part is the current folder. Built by appending: GCC 12 warns of an overlap that
    // cannot happen when "." is assigned to the part (-Wrestrict, a false positive of it).
    const std::string_view parte = resto.substr(0, dos);
    std::string candidato(parte.empty() ? std::string_view(".") : parte);
    candidato += '/';
    candidato += programa;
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
  // The service manager's notify socket is ours alone: MariaDB would report its own readiness
  // on it, and a child moskela would take itself for the service.
  for (char** e = environ; e && *e; ++e)
    if (std::string_view(*e).substr(0, 14) != "NOTIFY_SOCKET=") poner(*e);
  for (const auto& kv : adiciones) poner(kv);
  std::vector<std::string> r;
  for (const auto& k : orden) r.push_back(valores[k]);
  return r;
}

// In the child, between fork and exec: nothing but standard input, output and error may reach
// the program. Asio's sockets and other descriptors are not close-on-exec; a php-cgi that held
// the server's client connections or another worker's sockets kept them alive for good.
// `aviso`, the pipe that reports a failed exec, must last until the exec. Only system calls
// here: this runs after fork.
void cerrarHeredados(int aviso) {
  // Linux 5.11 and later: every descriptor from 3 up closes at the exec, in one call.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (aviso > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(aviso - 1), 0u) == 0 &&
      ::syscall(SYS_close_range, static_cast<unsigned>(aviso + 1), ~0u, 0u) == 0)
    return;
  // Older kernels: one by one, up to the limit.
  struct rlimit rl {};
  int tope = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? static_cast<int>(rl.rlim_cur) : 65536;
  for (int fd = 3; fd < tope; ++fd)
    if (fd != aviso) ::close(fd);
}

}  // namespace

comun::Resultado<UsuarioDelSistema> usuarioDelSistema(const std::string& nombre) {
  struct passwd pw {};
  struct passwd* r = nullptr;
  std::vector<char> buf(16384);
  int e = ::getpwnam_r(nombre.c_str(), &pw, buf.data(), buf.size(), &r);
  if (e != 0 || !r) return comun::falla(fmt::format("no existe el usuario «{}» del sistema", nombre));
  return UsuarioDelSistema{pw.pw_uid, pw.pw_gid};
}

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
  std::vector<std::thread> copias;  // copy pipes into writers that have no system handle

  ~Impl() {
    if (pidfd >= 0) ::close(pidfd);
    unirCopias();
  }
  void unirCopias() {
    for (auto& t : copias)
      if (t.joinable()) t.join();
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

namespace {

// Where one of the child's output streams goes: the writer's own descriptor, the null device, or
// a pipe whose reading end a thread copies into the writer.
struct Destino {
  int fdHijo = -1;
  bool propio = false;  // fdHijo was opened here and is closed after the fork
  int lectura = -1;
  comun::EscritorPtr escritor;

  bool preparar(comun::EscritorPtr w) {
    escritor = std::move(w);
    auto nativo = escritor ? escritor->nativo() : std::nullopt;
    if (nativo) {
      fdHijo = static_cast<int>(*nativo);
      return true;
    }
    propio = true;
    if (!escritor) {
      fdHijo = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      return fdHijo >= 0;
    }
    int t[2];
    if (::pipe2(t, O_CLOEXEC) != 0) return false;
    lectura = t[0];
    fdHijo = t[1];
    return true;
  }
  void despuesDelFork() {
    if (propio && fdHijo >= 0) ::close(fdHijo);
    fdHijo = -1;
  }
  void descartar() {
    despuesDelFork();
    if (lectura >= 0) ::close(lectura);
    lectura = -1;
  }
  std::thread copiar() {
    return std::thread([fd = lectura, w = escritor] {
      std::vector<char> buf(65536);
      for (;;) {
        ssize_t r = ::read(fd, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        w->escribir(std::string_view(buf.data(), static_cast<std::size_t>(r)));
      }
      ::close(fd);
    });
  }
};

// What the child needs, all made before it starts: after that only system calls.
struct DatosDelHijo {
  bool cambiarUsuario;
  uid_t uid;
  gid_t gid;
  bool atar, suelto;
  pid_t padre;
  int entrada, fdOut, fdErr, aviso;
  const char* carpeta;
  const char* programa;
  char** argv;
  char** envp;
};

[[noreturn]] void enElHijo(const DatosDelHijo& d) {
  if (d.cambiarUsuario) {
    // The raw system calls: this task alone changes (glibc's wrappers would signal the threads
    // of the parent, whose memory this child shares), its groups first. A change of user
    // clears the parent-death signal, so it comes before that is set.
    int e = 0;
    if (::syscall(SYS_setgroups, 1, &d.gid) != 0 || ::syscall(SYS_setresgid, d.gid, d.gid, d.gid) != 0 ||
        ::syscall(SYS_setresuid, d.uid, d.uid, d.uid) != 0)
      e = errno;
    if (e) {
      ssize_t nada = ::write(d.aviso, &e, sizeof e);
      (void)nada;
      ::_exit(127);
    }
  }
  if (d.atar) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != d.padre) ::_exit(127);
  }
  if (d.suelto) ::setsid();
  else ::setpgid(0, 0);
  // The parent's handlers are not the child's: every caught signal goes back to its default
  // before any is let through.
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction sa {};
    if (::sigaction(s, nullptr, &sa) != 0 || sa.sa_handler == SIG_DFL || sa.sa_handler == SIG_IGN) continue;
    sa = {};
    sa.sa_handler = SIG_DFL;
    ::sigaction(s, &sa, nullptr);
  }
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD}) ::signal(s, SIG_DFL);
  // SIGHUP asks the server to open its logs again, and a service manager sends it to every
  // process of the service (systemctl kill): it must not end the children, none of which has a
  // terminal to lose (they lead groups of their own).
  ::signal(SIGHUP, SIG_IGN);
  sigset_t vacio;
  sigemptyset(&vacio);
  ::sigprocmask(SIG_SETMASK, &vacio, nullptr);
  if (posix::limiteCambiado) ::setrlimit(RLIMIT_NOFILE, &posix::limiteOriginal);
  int e = 0;
  if (::dup2(d.entrada, 0) < 0 || ::dup2(d.fdOut, 1) < 0 || ::dup2(d.fdErr, 2) < 0) e = errno;
  if (!e) cerrarHeredados(d.aviso);
  if (!e && d.carpeta && ::chdir(d.carpeta) != 0) e = errno;
  if (!e) {
    ::execve(d.programa, d.argv, d.envp);
    e = errno;
  }
  ssize_t nada = ::write(d.aviso, &e, sizeof e);
  (void)nada;
  ::_exit(127);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers follow a fork, not a child that shares the parent's memory.
pid_t lanzar(const DatosDelHijo& d) {
  pid_t pid = ::fork();
  if (pid == 0) enElHijo(d);
  return pid;
}
#else
int entradaDelHijo(void* d) { enElHijo(*static_cast<const DatosDelHijo*>(d)); }

// The child runs in the parent's memory, on a stack of its own, until its exec; the calling
// thread waits meanwhile. A fork copied the page tables and left every page of the server
// shared until written: the next write to each faulted (under load, about three faults per
// request at 256 connections, a worker being started again every 125 requests).
pid_t lanzar(const DatosDelHijo& d) {
  constexpr std::size_t kPila = 256 * 1024;
  void* pila = ::mmap(nullptr, kPila, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (pila == MAP_FAILED) return -1;
  // No handler of the parent may run on the child's stack before the child has reset them.
  sigset_t todas, antes;
  sigfillset(&todas);
  ::pthread_sigmask(SIG_SETMASK, &todas, &antes);
  pid_t pid = ::clone(entradaDelHijo, static_cast<char*>(pila) + kPila, CLONE_VM | CLONE_VFORK | SIGCHLD,
                      const_cast<DatosDelHijo*>(&d));
  int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &antes, nullptr);
  ::munmap(pila, kPila);
  errno = e;
  return pid;
}
#endif

}  // namespace

comun::Resultado<std::unique_ptr<Hijo>> Hijo::arrancar(asio::any_io_executor ex, const Comando& c,
                                                       comun::EscritorPtr salida, comun::EscritorPtr error) {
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
  auto fallaAlArrancar = [&](int e) {
    return comun::falla(comun::Error(
        fmt::format("no se pudo arrancar {}: {}", c.programa, comun::textoDeSistema(errnoDe(e))), errnoDe(e)));
  };
  uid_t uid = 0;
  gid_t gid = 0;
  if (!c.usuario.empty()) {
    auto u = usuarioDelSistema(c.usuario);
    if (!u) return comun::falla(u.error().envolver("no se pudo arrancar " + c.programa));
    uid = u->uid;
    gid = u->gid;
  }

  Destino out, err;
  bool juntas = !error;
  int entrada = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (entrada < 0 || !out.preparar(salida) || (!juntas && !err.preparar(error))) {
    int e = errno;
    if (entrada >= 0) ::close(entrada);
    out.descartar();
    err.descartar();
    return fallaAlArrancar(e);
  }
  int fdOut = out.fdHijo;
  int fdErr = juntas ? out.fdHijo : err.fdHijo;
  int aviso[2];
  if (::pipe2(aviso, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(entrada);
    out.descartar();
    err.descartar();
    return fallaAlArrancar(e);
  }
  const char* carpeta = c.carpeta.empty() ? nullptr : c.carpeta.c_str();

  DatosDelHijo datos{!c.usuario.empty(), uid, gid, atar, suelto, padre, entrada, fdOut, fdErr, aviso[1], carpeta, programa.c_str(), argv.data(),
                     envp.data()};
  pid_t pid = lanzar(datos);
  int errFork = errno;
  ::close(aviso[1]);
  ::close(entrada);
  out.despuesDelFork();
  err.despuesDelFork();
  if (pid < 0) {
    ::close(aviso[0]);
    out.descartar();
    err.descartar();
    return fallaAlArrancar(errFork);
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
    out.descartar();
    err.descartar();
    std::string donde = errHijo == ENOENT || errHijo == EACCES || errHijo == ENOEXEC || c.carpeta.empty() ? c.programa : c.carpeta;
    if (errHijo == EPERM && !c.usuario.empty()) donde = c.programa + " como el usuario «" + c.usuario + "»";
    return comun::falla(comun::Error(
        fmt::format("no se pudo arrancar {}: {}", donde, comun::textoDeSistema(errnoDe(errHijo))), errnoDe(errHijo)));
  }
  // Without it (an old kernel, or out of descriptors) the wait looks every 50 ms instead.
  impl->pidfd = fallaDe(Llamada::pidfd) ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (out.lectura >= 0) impl->copias.push_back(out.copiar());
  if (err.lectura >= 0) impl->copias.push_back(err.copiar());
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
  // The wait holds no lock, so that `matar` from another thread never waits behind it; the child
  // is reaped under the lock once it has ended (or was already reaped by `esperar`).
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  Fin f;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->recogido) {
      impl_->fin = impl_->recoger(0);
      impl_->recogido = true;
    }
    f = impl_->fin;
  }
  impl_->unirCopias();
  return f;
}

std::optional<Fin> Hijo::esperarBloqueando(std::chrono::milliseconds limite) {
  auto fin = std::chrono::steady_clock::now() + limite;
  for (;;) {
    {
      std::lock_guard l(impl_->mu);
      if (impl_->recogido) break;
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0)
        break;
    }
    if (std::chrono::steady_clock::now() >= fin) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return esperarBloqueando();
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

AlArrancar prepararHijos() {
  atarHijos = true;
  return {};
}

}  // namespace plataforma
