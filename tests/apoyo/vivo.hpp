/*
 * Tells from a pid alone whether its process runs: by exit code on Windows, by signal 0 and /proc
 * elsewhere.
 */
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

/// Whether a process still runs (a zombie nobody reaped counts as ended).
inline bool procesoVivo(std::int64_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  DWORD codigo = 0;
  bool vivo = GetExitCodeProcess(h, &codigo) && codigo == STILL_ACTIVE;
  CloseHandle(h);
  return vivo;
#else
  // Signal 0 delivers nothing, and a zombie still accepts it, so the state read below decides.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string campo, nombre, estado;
  stat >> campo >> nombre >> estado;
  return estado != "Z";
#endif
}
