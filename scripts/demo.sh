#!/usr/bin/env bash
# Installs what is needed, builds, lays out a demo installation under build/demo (the demo
# application and screens, links to Debian's MariaDB and PHP), installs it and runs the server
# in the foreground until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/preparar.sh demo
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSKELA_PRUEBAS=OFF >/dev/null
cmake --build build --target moskela -j "$(nproc)"

base="$PWD/build/demo/PuntoDeVenta"
bash scripts/instalacion_demo.sh "$base" build/src/moskela
moskela="$base/programa/moskela"
echo "Instalación de prueba en $base"
echo "\$ moskela instalar"
"$moskela" instalar
if [ -d /run/systemd/system ]; then
  # With systemd, instalar left the server running as the PuntoDeVenta service.
  echo
  echo "Corre como el servicio PuntoDeVenta. El estado: $moskela estado · detenerlo: $moskela detener · quitarlo: $moskela desinstalar"
  exit 0
fi
echo
echo "\$ moskela correr    (Ctrl+C para detenerlo; desde otra terminal: $moskela estado)"
exec "$moskela" correr
