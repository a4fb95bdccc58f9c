// A stand-in, for the Windows tests under Wine, of the programs that a shop's installation brings
// and that do not exist for Wine here: MariaDB for Windows (mariadbd.exe, mariadb-install-db.exe,
// mariadb.exe, mariadb-admin.exe, mariadb-dump.exe) and PHP for Windows (php.exe, php-cgi.exe), and
// Windows' own schtasks.exe and powershell.exe, which Wine only stubs, and an installer that
// leaves the service stopped.
// One program, copied under each name; it does just enough of what the server asks of each:
// every call is recorded, with its arguments, in llamadas.txt beside it; the database listens on
// the port its my.ini names until mariadb-admin asks it to stop; php-cgi answers FastCGI; php
// (artisan) and the dump fail when the environment asks them to.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string r(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), r.data(), n, nullptr, nullptr);
  return r;
}

fs::path propio() {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return fs::path(std::wstring(buf, n));
}

std::string valor(const std::vector<std::string>& args, const std::string& prefijo) {
  for (const auto& a : args)
    if (a.rfind(prefijo, 0) == 0) return a.substr(prefijo.size());
  return {};
}

SOCKET escuchar(int puerto) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(static_cast<u_short>(puerto));
  inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&d), sizeof d) != 0 || listen(s, 64) != 0) return INVALID_SOCKET;
  return s;
}

bool leerTodo(SOCKET s, char* b, int n) {
  while (n > 0) {
    int r = recv(s, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= r;
  }
  return true;
}

void registro(std::string& salida, unsigned char tipo, const std::string& contenido) {
  for (std::size_t i = 0; i == 0 || i < contenido.size(); i += 65535) {
    std::string parte = contenido.substr(i, 65535);
    unsigned char h[8] = {1, tipo, 0, 1, static_cast<unsigned char>(parte.size() >> 8), static_cast<unsigned char>(parte.size() & 0xff), 0, 0};
    salida.append(reinterpret_cast<char*>(h), 8);
    salida += parte;
    if (contenido.empty()) break;
  }
}

// One FastCGI connection: each request is answered with a plain text naming what was asked.
void atenderFastCGI(SOCKET s) {
  std::map<std::string, std::string> params;
  std::string crudo;
  bool mantener = false;  // the front keeps the connection for further requests
  for (;;) {
    unsigned char h[8];
    if (!leerTodo(s, reinterpret_cast<char*>(h), 8)) break;
    int largo = (h[4] << 8) | h[5], relleno = h[6];
    std::string c(static_cast<std::size_t>(largo + relleno), '\0');
    if (!c.empty() && !leerTodo(s, c.data(), static_cast<int>(c.size()))) break;
    c.resize(static_cast<std::size_t>(largo));
    if (h[1] == 1) {  // BEGIN_REQUEST
      mantener = c.size() > 2 && (c[2] & 1);
      params.clear();
      crudo.clear();
    } else if (h[1] == 4) {  // PARAMS
      crudo += c;
      if (c.empty()) {
        std::size_t i = 0;
        auto largoDe = [&](std::size_t& i) -> std::size_t {
          unsigned char b = static_cast<unsigned char>(crudo[i]);
          if (b < 128) return i += 1, b;
          std::size_t n = ((b & 0x7f) << 24) | (static_cast<unsigned char>(crudo[i + 1]) << 16) |
                          (static_cast<unsigned char>(crudo[i + 2]) << 8) | static_cast<unsigned char>(crudo[i + 3]);
          i += 4;
          return n;
        };
        while (i < crudo.size()) {
          std::size_t a = largoDe(i), b = largoDe(i);
          params[crudo.substr(i, a)] = crudo.substr(i + a, b);
          i += a + b;
        }
      }
    } else if (h[1] == 5 && c.empty()) {  // the end of STDIN: answer
      std::string cuerpo = "php-cgi sustituto: " + params["REQUEST_METHOD"] + " " + params["REQUEST_URI"] + "\n";
      std::string salida;
      registro(salida, 6, "Status: 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + cuerpo);
      registro(salida, 6, "");
      std::string fin(8, '\0');
      fin[4] = 0;  // protocol status: request complete
      registro(salida, 3, fin);
      if (send(s, salida.data(), static_cast<int>(salida.size()), 0) <= 0 || !mantener) break;
    }
  }
  closesocket(s);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
  const fs::path yo = propio();
  std::string nombre = utf8(yo.stem().wstring());
  for (auto& ch : nombre) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  {
    std::string linea = nombre;
    for (const auto& a : args) linea += " " + a;
    std::ofstream(yo.parent_path() / "llamadas.txt", std::ios::app) << linea << "\n";
  }
  WSADATA w;
  WSAStartup(MAKEWORD(2, 2), &w);
  const fs::path apagar = yo.parent_path() / "apagar";

  if (nombre == "mariadb-install-db") {
    fs::create_directories(fs::path(std::u8string(reinterpret_cast<const char8_t*>(valor(args, "--datadir=").c_str()))) / "mysql");
    return 0;
  }
  if (nombre == "mariadbd") {
    // The port is in the my.ini it is given.
    std::ifstream ini(fs::path(std::u8string(reinterpret_cast<const char8_t*>(valor(args, "--defaults-file=").c_str()))));
    int puerto = 0;
    for (std::string l; std::getline(ini, l);)
      if (l.rfind("port", 0) == 0 && l.find('=') != std::string::npos) puerto = std::stoi(l.substr(l.find('=') + 1));
    SOCKET s = escuchar(puerto);
    if (s == INVALID_SOCKET) return 1;
    std::thread([s] {
      for (;;) {
        SOCKET c = accept(s, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        closesocket(c);
      }
    }).detach();
    std::error_code ec;
    while (!fs::exists(apagar, ec)) Sleep(100);
    fs::remove(apagar, ec);
    return 0;
  }
  if (nombre == "mariadb-admin") {
    for (const auto& a : args)
      if (a == "shutdown") std::ofstream(apagar) << "x";
    return 0;
  }
  if (nombre == "mariadb-dump") {
    _setmode(_fileno(stdout), _O_BINARY);  // the dump's bytes as they are
    std::fputs("-- volcado del sustituto\n", stdout);
    wchar_t falla[32];
    if (GetEnvironmentVariableW(L"MOSKELA_SUSTITUTO_FALLA", falla, 32) > 0 && std::wstring(falla) == L"dump") {
      std::fputs("mariadb-dump: Got error: 1045: \"Access denied for user 'root'@'localhost'\"\n", stderr);
      return 2;
    }
    return 0;
  }
  if (nombre == "php-cgi") {
    std::string dir;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "-b") dir = args[i + 1];
    SOCKET s = escuchar(std::stoi(dir.substr(dir.rfind(':') + 1)));
    if (s == INVALID_SOCKET) return 1;
    for (;;) {
      SOCKET c = accept(s, nullptr, nullptr);
      if (c == INVALID_SOCKET) return 1;
      std::thread(atenderFastCGI, c).detach();
    }
  }
  // Windows' scheduler and PowerShell, which Wine only stubs: the rescue task is a file in the
  // Windows folder, made by Register-ScheduledTask and removed by schtasks /Delete.
  if (nombre == "powershell" || nombre == "schtasks") {
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    const fs::path tarea = fs::path(windows) / "tarea-de-rescate.txt";
    std::error_code ec;
    if (nombre == "powershell") {
      std::ofstream(tarea) << (args.empty() ? "" : args.back());
      return 0;
    }
    for (const auto& a : args) {
      if (a == "/Query") return fs::exists(tarea, ec) ? 0 : 1;
      if (a == "/Delete") return fs::remove(tarea, ec) ? 0 : 1;
    }
    return 1;
  }
  // An installer that stops the service and ends, as one that leaves it stopped would.
  if (nombre.rfind("instalarpuntodeventa", 0) == 0) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring linea = L"sc.exe stop PuntoDeVenta";
    if (CreateProcessW(nullptr, linea.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      WaitForSingleObject(pi.hProcess, 60000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    return 0;
  }
  // A failing artisan, for the installer's way back: asked for by the test's environment (as a
  // failing dump is), which the installer's own run of `instalar` inherits and the service does
  // not, or by a file in the Windows folder, which the service's runs see too.
  wchar_t falla[32];
  wchar_t carpetaWindows[MAX_PATH];
  GetWindowsDirectoryW(carpetaWindows, MAX_PATH);
  std::error_code sinError;
  const bool fallaArtisan = (GetEnvironmentVariableW(L"MOSKELA_SUSTITUTO_FALLA", falla, 32) > 0 && std::wstring(falla) == L"artisan") ||
                            fs::exists(fs::path(carpetaWindows) / "falla-artisan", sinError);
  if (nombre == "php" && fallaArtisan) {
    std::fputs("artisan del sustituto: falla a propósito\n", stderr);
    return 1;
  }
  return 0;  // mariadb (the client) and php (artisan): done
}
