#include "plataforma/proceso.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <fmt/format.h>

#include "plataforma/windows/texto.hpp"

namespace asio = boost::asio;

namespace plataforma {

using win::agregarArgumento;
using win::ancho;
using win::Manejador;

namespace {

// The program's own environment with the additions put over it; names compare without case.
std::wstring bloqueDeEntorno(const std::vector<std::string>& adiciones) {
  std::vector<std::wstring> entradas;
  if (LPWCH propio = GetEnvironmentStringsW()) {
    for (LPWCH p = propio; *p; p += wcslen(p) + 1) entradas.emplace_back(p);
    FreeEnvironmentStringsW(propio);
  }
  auto nombre = [](const std::wstring& kv) {
    auto igual = kv.find(L'=', 1);  // "=C:=C:\\" keeps its leading "="
    std::wstring n = kv.substr(0, igual);
    std::transform(n.begin(), n.end(), n.begin(), ::towupper);
    return n;
  };
  for (const auto& a : adiciones) {
    std::wstring kv = ancho(a);
    auto n = nombre(kv);
    std::erase_if(entradas, [&](const std::wstring& e) { return nombre(e) == n; });
    entradas.push_back(kv);
  }
  std::wstring bloque;
  for (const auto& e : entradas) {
    bloque += e;
    bloque += L'\0';
  }
  bloque += L'\0';
  return bloque;
}

HANDLE heredable(HANDLE h) {
  HANDLE copia = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copia, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return copia;
}

comun::Error errorAlArrancar(const std::string& que, DWORD e) {
  auto codigo = win::codigoDe(e);
  return comun::Error(fmt::format("no se pudo arrancar {}: {}", que, comun::textoDeSistema(codigo)), codigo);
}

}  // namespace

// The job that ties every child to this program (prepararHijos); null until then.
std::atomic<HANDLE> trabajoDeHijos{nullptr};

std::string Fin::texto() const {
  if (codigo == 0) return "<nil>";
  return fmt::format("exit status {}", codigo);
}

struct Hijo::Impl {
  asio::any_io_executor ex;
  Manejador proceso;
  DWORD pid = 0;
  std::mutex mu;
  bool terminado = false;
  bool suelto = false;
  Fin fin;
  std::vector<std::thread> copias;

  ~Impl() { unirCopias(); }
  void unirCopias() {
    for (auto& t : copias)
      if (t.joinable()) t.join();
  }
  Fin leerFin() {
    DWORD codigo = 0;
    GetExitCodeProcess(proceso.get(), &codigo);
    return Fin{static_cast<int>(codigo), 0};
  }
};

Hijo::Hijo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Hijo::~Hijo() {
  if (!impl_) return;
  std::lock_guard l(impl_->mu);
  if (!impl_->terminado && !impl_->suelto) {
    TerminateProcess(impl_->proceso.get(), 1);
    WaitForSingleObject(impl_->proceso.get(), INFINITE);
  }
}

namespace {

// Where one of the child's output streams goes: an inheritable copy of the writer's handle, the
// null device, or a pipe whose reading end a thread copies into the writer.
struct Destino {
  Manejador hijo;
  Manejador lectura;
  comun::EscritorPtr escritor;

  bool preparar(comun::EscritorPtr w) {
    escritor = std::move(w);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    auto nativo = escritor ? escritor->nativo() : std::nullopt;
    if (nativo) {
      hijo = Manejador(heredable(reinterpret_cast<HANDLE>(*nativo)));
    } else if (!escritor) {
      hijo = Manejador(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    } else {
      HANDLE r = nullptr, e = nullptr;
      if (!CreatePipe(&r, &e, &sa, 0)) return false;
      SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
      lectura = Manejador(r);
      hijo = Manejador(e);
    }
    return static_cast<bool>(hijo);
  }
  std::thread copiar() {
    return std::thread([r = lectura.soltar(), w = escritor] {
      std::vector<char> buf(65536);
      DWORD n = 0;
      while (ReadFile(r, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0)
        w->escribir(std::string_view(buf.data(), n));
      CloseHandle(r);
    });
  }
};

}  // namespace

comun::Resultado<std::unique_ptr<Hijo>> Hijo::arrancar(asio::any_io_executor ex, const Comando& c,
                                                       comun::EscritorPtr salida, comun::EscritorPtr error) {
  std::wstring programa = ancho(c.programa);
  std::wstring linea;
  agregarArgumento(linea, programa);
  for (const auto& a : c.argumentos) agregarArgumento(linea, ancho(a));
  std::wstring entorno = bloqueDeEntorno(c.entorno);
  std::wstring carpeta = ancho(c.carpeta);

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Manejador entrada(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  Destino out, err;
  bool juntas = !error;
  if (!entrada || !out.preparar(salida) || (!juntas && !err.preparar(error)))
    return tl::unexpected(errorAlArrancar(c.programa, GetLastError()));
  HANDLE hErr = juntas ? out.hijo.get() : err.hijo.get();

  // Only these handles reach the child, however many others are inheritable at this moment.
  HANDLE lista[3] = {entrada.get(), out.hijo.get(), hErr};
  SIZE_T cuantos = juntas ? 2 : 3;
  SIZE_T tam = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &tam);
  std::vector<unsigned char> atributos(tam);
  auto* lst = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(atributos.data());
  if (!InitializeProcThreadAttributeList(lst, 1, 0, &tam) ||
      !UpdateProcThreadAttribute(lst, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, lista, cuantos * sizeof(HANDLE), nullptr, nullptr))
    return tl::unexpected(errorAlArrancar(c.programa, GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = entrada.get();
  si.StartupInfo.hStdOutput = out.hijo.get();
  si.StartupInfo.hStdError = hErr;
  si.lpAttributeList = lst;
  PROCESS_INFORMATION pi{};
  bool conRuta = c.programa.find_first_of("\\/") != std::string::npos;
  // A child tied to the program enters the job before it runs a single instruction: started
  // suspended, assigned, then let go. Otherwise a child killed with the program in between, or
  // a grandchild it started meanwhile, would escape the job.
  HANDLE trabajo = (c.banderas & banderas::breakaway) ? nullptr : trabajoDeHijos.load();
  DWORD banderas = c.banderas | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | (trabajo ? CREATE_SUSPENDED : 0);
  BOOL ok = CreateProcessW(conRuta ? programa.c_str() : nullptr, linea.data(), nullptr, nullptr, TRUE, banderas,
                           entorno.data(), carpeta.empty() ? nullptr : carpeta.c_str(), &si.StartupInfo, &pi);
  DWORD codigo = GetLastError();
  DeleteProcThreadAttributeList(lst);
  if (!ok) {
    std::string que = codigo == ERROR_DIRECTORY ? c.carpeta : c.programa;
    return tl::unexpected(errorAlArrancar(que, codigo));
  }
  if (trabajo) {
    AssignProcessToJobObject(trabajo, pi.hProcess);  // a failure leaves the child untied, as without a job
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Impl>();
  impl->ex = std::move(ex);
  impl->proceso = Manejador(pi.hProcess);
  impl->pid = pi.dwProcessId;
  // The child holds its own copies: each pipe ends when the child (and its children) do.
  out.hijo = Manejador();
  err.hijo = Manejador();
  if (out.lectura) impl->copias.push_back(out.copiar());
  if (err.lectura) impl->copias.push_back(err.copiar());
  return std::unique_ptr<Hijo>(new Hijo(std::move(impl)));
}

std::int64_t Hijo::pid() const { return impl_->pid; }

asio::awaitable<Fin> Hijo::esperar() {
  HANDLE copia = nullptr;
  DuplicateHandle(GetCurrentProcess(), impl_->proceso.get(), GetCurrentProcess(), &copia, SYNCHRONIZE, FALSE, 0);
  asio::windows::object_handle espera(impl_->ex, copia);
  co_await espera.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard l(impl_->mu);
  impl_->terminado = true;
  impl_->fin = impl_->leerFin();
  co_return impl_->fin;
}

Fin Hijo::esperarBloqueando() {
  WaitForSingleObject(impl_->proceso.get(), INFINITE);
  Fin f;
  {
    std::lock_guard l(impl_->mu);
    impl_->terminado = true;
    impl_->fin = impl_->leerFin();
    f = impl_->fin;
  }
  impl_->unirCopias();
  return f;
}

std::optional<Fin> Hijo::esperarBloqueando(std::chrono::milliseconds limite) {
  if (WaitForSingleObject(impl_->proceso.get(), static_cast<DWORD>(limite.count())) == WAIT_TIMEOUT) return std::nullopt;
  return esperarBloqueando();
}

void Hijo::matar() {
  std::lock_guard l(impl_->mu);
  if (!impl_->terminado) TerminateProcess(impl_->proceso.get(), 1);
}

void Hijo::soltar() {
  std::lock_guard l(impl_->mu);
  impl_->suelto = true;
}

AlArrancar prepararHijos() {
  if (trabajoDeHijos.load()) return {};
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(job);
    return {};
  }
  // The job's handle stays open for the life of the program: when the program ends, however it
  // ends, the handle closes and the job takes every child with it. Each later child enters it
  // at its start (Hijo::arrancar), so no hook is needed.
  trabajoDeHijos.store(job);
  return {};
}

}  // namespace plataforma
