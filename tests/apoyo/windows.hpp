#pragma once
// The Windows tests' own helpers: Wine's paths, files read whole, the processes running under a
// name, a wait for a condition, one GET over HTTP or HTTPS, and a command line run as written.
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

namespace apoyo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The Windows path of a path of this computer's, as Wine sees it (drive Z:).
inline std::string rutaWindows(std::string p) {
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
  for (auto& ch : p)
    if (ch == '/') ch = '\\';
  return p;
}

inline std::string leer(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The processes now running under one of these names.
inline int procesosLlamados(std::initializer_list<const wchar_t*> nombres) {
  int n = 0;
  HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL hay = Process32FirstW(h, &e); hay; hay = Process32NextW(h, &e))
    for (const wchar_t* nombre : nombres)
      if (_wcsicmp(e.szExeFile, nombre) == 0) ++n;
  CloseHandle(h);
  return n;
}

inline bool pronto(const std::function<bool()>& cumple, std::chrono::seconds limite = 60s) {
  auto fin = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fin) {
    if (cumple()) return true;
    std::this_thread::sleep_for(250ms);
  }
  return cumple();
}

// A GET, plain or over TLS checked against `raiz` for the address 127.0.0.1; each read waits at
// most 10 s. The status and the body, or what went wrong.
inline std::pair<int, std::string> pedir(int puerto, const std::string& destino, X509* raiz = nullptr) {
  asio::io_context io;
  tcp::endpoint donde{asio::ip::address_v4::loopback(), static_cast<unsigned short>(puerto)};
  http::request<http::empty_body> req{http::verb::get, destino, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  http::response<http::string_body> r;
  beast::flat_buffer b;
  boost::system::error_code ec;
  auto plazo = [](SOCKET s) {
    DWORD ms = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  };
  if (!raiz) {
    tcp::socket s(io);
    s.connect(donde, ec);
    if (ec) return {0, ec.message()};
    plazo(s.native_handle());
    http::write(s, req, ec);
    if (!ec) http::read(s, b, r, ec);
  } else {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), raiz);
    ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> s(io, ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.native_handle()), "127.0.0.1");
    s.next_layer().connect(donde, ec);
    if (ec) return {0, ec.message()};
    plazo(s.next_layer().native_handle());
    s.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return {0, "TLS: " + ec.message()};
    http::write(s, req, ec);
    if (!ec) http::read(s, b, r, ec);
  }
  if (ec && ec != http::error::end_of_stream) return {0, ec.message()};
  return {r.result_int(), r.body()};
}

// UTF-8 to Windows' wide text.
inline std::wstring ancho(const std::string& t) {
  int n = MultiByteToWideChar(CP_UTF8, 0, t.data(), static_cast<int>(t.size()), nullptr, 0);
  std::wstring r(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, t.data(), static_cast<int>(t.size()), r.data(), n);
  return r;
}

// Runs a command line exactly as written (an NSIS installer takes /D= unquoted, at the end) and
// waits for its end within `limite`: its exit code, or -1 when it did not start or end.
inline long correrLinea(std::wstring linea, std::chrono::seconds limite = 300s) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, linea.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return -1;
  DWORD codigo = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limite.count() * 1000)) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &codigo);
  else
    TerminateProcess(pi.hProcess, 9);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<long>(codigo);
}

}  // namespace apoyo
