#!/usr/bin/env bash
# The program's package as CPack makes it from this build: lintian finds no error and no warning in it.
#   bash paquete_lintian.sh <carpeta de la construcción>
set -euo pipefail
construccion="$1"
destino="$construccion/tests/e2e/paquete"
rm -rf "$destino"
cpack --config "$construccion/CPackConfig.cmake" -B "$destino" >/dev/null
deb=$(ls "$destino"/InstalarPuntoDeVenta-*.deb)
# lintian warns when it runs as root; its findings are what counts.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2> >(grep -v 'running with root privileges' >&2)
echo "lintian: sin errores ni advertencias en $(basename "$deb")"
