#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace plataforma::win {

std::wstring ancho(std::string_view utf8);
std::string utf8(std::wstring_view ancho);

/// Appends `a` to a command line, after a blank, quoted by the Windows convention so that
/// CommandLineToArgvW splits it back into the same argument.
void agregarArgumento(std::wstring& linea, const std::wstring& a);

/// A Windows error as a code that compares with std::errc for the usual cases.
std::error_code codigoDe(DWORD error);
inline std::error_code ultimoError() { return codigoDe(GetLastError()); }

/// Closes a handle when it goes out of scope.
class Manejador {
 public:
  Manejador() = default;
  explicit Manejador(HANDLE h) : h_(h) {}
  Manejador(Manejador&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Manejador& operator=(Manejador&& o) noexcept {
    if (this != &o) {
      cerrar();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ~Manejador() { cerrar(); }
  HANDLE get() const { return h_; }
  HANDLE soltar() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  void cerrar() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE h_ = nullptr;
};

}  // namespace plataforma::win
