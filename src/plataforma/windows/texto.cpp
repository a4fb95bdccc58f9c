/*
 * Converts text between UTF-8 and UTF-16, maps Windows error numbers to portable codes and quotes
 * arguments for a command line. The functions share no state. A command line grows by calling
 * agregarArgumento once per argument on the same string.
 */
#include "plataforma/windows/texto.hpp"

namespace plataforma::win {

std::wstring ancho(std::string_view s) {
  if (s.empty()) return {};
  // The first call has no output buffer and only returns the length needed; since the size is
  // passed explicitly, no terminator is counted.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::error_code codigoDe(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_BAD_EXE_FORMAT:
      return std::make_error_code(std::errc::executable_format_error);
    case ERROR_DIR_NOT_EMPTY:
      return std::make_error_code(std::errc::directory_not_empty);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    case ERROR_WRITE_PROTECT:
      return std::make_error_code(std::errc::read_only_file_system);
    default:
      // Other numbers are kept unchanged in the system category, so they can still be told apart.
      return {static_cast<int>(e), std::system_category()};
  }
}

// One argument as the C runtime's parser reads it back: quotes only when needed, and the
// backslashes before a quote doubled.
void agregarArgumento(std::wstring& linea, const std::wstring& a) {
  if (!linea.empty()) linea += L' ';
  // An empty argument must be quoted too, or it would vanish from the line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    linea += a;
    return;
  }
  linea += L'"';
  std::size_t barras = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    // One backslash before a quote becomes three: two that read back as one, and one that escapes
    // the quote.
    if (c == L'"') linea.append(barras * 2 + 1, L'\\');
    else linea.append(barras, L'\\');
    barras = 0;
    linea += c;
  }
  linea.append(barras * 2, L'\\');
  linea += L'"';
}


}  // namespace plataforma::win
