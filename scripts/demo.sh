#!/usr/bin/env bash
# Installs what is needed, builds, lays out a demo installation under build/demo and runs the
# program on it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/preparar.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target moskela -j "$(nproc)"

base=build/demo/PuntoDeVenta
mkdir -p "$base/programa" "$base/datos"
# A copy, not a link: the program finds its installation from its own resolved path.
install -m 755 build/src/moskela "$base/programa/moskela"
moskela="$base/programa/moskela"

echo "Instalación de prueba en $(cd "$base" && pwd)"
echo "\$ moskela version"; "$moskela" version
echo "\$ moskela puerto"; "$moskela" puerto; echo
echo "\$ moskela"; "$moskela" || true
