#!/usr/bin/env bash
# The whole Windows build here: OpenSSL and libcurl for Windows when they are missing (built once
# from Debian's sources into a cache outside the checkout), then the cross build with mingw-w64
# into build-win, moskela.exe and the tests included.
#   bash scripts/windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
prefijo=$(bash scripts/dependencias_windows.sh | tail -1)
cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw.cmake -DCMAKE_BUILD_TYPE=Release \
  -DMOSKELA_DEPENDENCIAS_WINDOWS="$prefijo" >/dev/null
cmake --build build-win -j "$(nproc)"
# One file that a shop copies: no DLL beyond those Windows ships.
ajenas=$(x86_64-w64-mingw32-objdump -p build-win/src/moskela.exe | awk '/DLL Name:/ {print tolower($3)}' |
  grep -vxE 'advapi32\.dll|crypt32\.dll|iphlpapi\.dll|kernel32\.dll|mswsock\.dll|shell32\.dll|user32\.dll|ws2_32\.dll|bcrypt\.dll|msvcrt\.dll|ole32\.dll|secur32\.dll|userenv\.dll|wldap32\.dll|gdi32\.dll|normaliz\.dll' || true)
if [ -n "$ajenas" ]; then
  echo "moskela.exe necesita DLL que Windows no trae: $ajenas" >&2
  exit 1
fi
