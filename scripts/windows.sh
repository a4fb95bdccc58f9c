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
