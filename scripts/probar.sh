#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the Linux build, the same tests built
# with AddressSanitizer and UBSan, the concurrency tests built with ThreadSanitizer, the fuzz
# targets (replay and fixed runs), and the Windows build (mingw-w64) under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$(pwd)

bash scripts/preparar.sh

# As root, the tests run the application's PHP as its own unprivileged user, as a shop's server
# does: that user must reach the checkout (the demo application, the test installations).
bash scripts/dejar_pasar.sh "$raiz/demo/app"

nucleos=$(nproc)

echo "== Linux"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSKELA_PRUEBAS=ON >/dev/null
cmake --build build -j "$nucleos"
ctest --test-dir build --output-on-failure -j "$nucleos"

echo "== Linux con AddressSanitizer y UBSan"
cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMOSKELA_SANITIZERS=ON -DMOSKELA_PRUEBAS=ON >/dev/null
cmake --build build-san -j "$nucleos"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-san --output-on-failure -j "$nucleos"

echo "== Linux con ThreadSanitizer (las pruebas de concurrencia)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMOSKELA_TSAN=ON -DMOSKELA_PRUEBAS=ON >/dev/null
cmake --build build-tsan -j "$nucleos" --target prueba_comun prueba_procesos prueba_web_servidor
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$nucleos" -R '^(prueba_comun|prueba_procesos|prueba_web_servidor)$'

echo "== Fuzzing (libFuzzer: cada corpus de semillas y un número fijo de corridas)"
bash scripts/fuzz.sh

echo "== Windows (mingw-w64, bajo Wine)"
bash scripts/windows.sh
export WINEPREFIX="$raiz/build-win/wine" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
ctest --test-dir build-win --output-on-failure -j 1
