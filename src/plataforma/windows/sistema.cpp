#include "plataforma/sistema.hpp"

#include <windows.h>

#include <algorithm>
#include <thread>
#include <bcrypt.h>
#include <shellapi.h>

#include "plataforma/windows/texto.hpp"

namespace plataforma {

bool esWindows() { return true; }

std::vector<std::string> argumentosDelPrograma(int, char**) {
  // The narrow argv is in the ANSI code page; the wide command line has every character.
  int n = 0;
  LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> r;
  for (int i = 1; w && i < n; ++i) r.push_back(win::utf8(w[i]));
  if (w) LocalFree(w);
  return r;
}

comun::Resultado<std::string> rutaDelEjecutable() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return comun::falla(comun::Error("no se pudo saber dónde está el programa", win::ultimoError()));
  buf.resize(n);
  // The final path resolves links; when it cannot be had, the module's own path is used.
  win::Manejador h(CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h) {
    std::wstring final(32768, L'\0');
    DWORD m = GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
    if (m > 0 && m < final.size()) {
      final.resize(m);
      if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) final = L"\\\\" + final.substr(8);
      else if (final.rfind(L"\\\\?\\", 0) == 0) final = final.substr(4);
      return win::utf8(final);
    }
  }
  return win::utf8(buf);
}

comun::Resultado<void> bytesAlAzar(unsigned char* destino, std::size_t n) {
  NTSTATUS s = BCryptGenRandom(nullptr, destino, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (s != 0) return comun::falla(comun::Error("la fuente de azar del sistema falló"));
  return {};
}

std::string nombreDelEquipo() {
  wchar_t nombre[256] = {};
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, nombre, &n)) return {};
  return win::utf8(std::wstring_view(nombre, n));
}

void ignorarTuberiasRotas() {}

void sinHerencia(std::uintptr_t socket) { SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0); }

// Handles have no per-process limit worth sizing by; this keeps the server's caps at the figure
// a shop's computer serves comfortably.
std::size_t subirLimiteDeDescriptores() { return 65536; }

unsigned procesadoresUsables() {
  // The processors of the process's affinity (its own group's, where a machine has more than 64).
  DWORD_PTR propia = 0, sistema = 0;
  unsigned n = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &propia, &sistema))
    for (; propia; propia &= propia - 1) ++n;
  if (n == 0) n = std::thread::hardware_concurrency();
  return std::max(1u, n);
}

void devolverMemoriaLibre() { HeapCompact(GetProcessHeap(), 0); }

std::tm horaLocal(std::time_t t) {
  std::tm local{};
  localtime_s(&local, &t);
  return local;
}

long desfaseUTC(std::time_t t) {
  std::tm local = horaLocal(t);
  std::tm utc{};
  gmtime_s(&utc, &t);
  utc.tm_isdst = local.tm_isdst;
  return static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
}

std::string_view canalDeInstaladores() { return "/instaladores/"; }
std::string_view extensionDeInstalador() { return ".exe"; }

}  // namespace plataforma
