#!/usr/bin/env bash
# The whole server on a demo installation: where the time from start to "Listo" goes and how
# long a stop takes (bench_arranque, in the process), then the built moskela's own memory idle
# and while serving screens, an asset and the application's API under wrk.
#   bash bench/servidor.sh [vueltas] [segundos de carga]
set -euo pipefail
cd "$(dirname "$0")/.."
vueltas=${1:-5}
segundos=${2:-10}
command -v wrk >/dev/null || { echo "falta wrk: bash scripts/preparar.sh"; exit 1; }
cmake --build build --target moskela bench_arranque >/dev/null

tmp=$(mktemp -d /tmp/moskela-bench-servidor.XXXXXX)
pid=""
terminar() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

base="$tmp/PuntoDeVenta"
bash scripts/instalacion_demo.sh "$base" build/src/moskela
"$base/programa/moskela" instalar >"$tmp/instalar.log" || { cat "$tmp/instalar.log"; exit 1; }
puerto=$("$base/programa/moskela" puerto)

echo "== Arranque y parada (ms; 'nuestro' = total - esperar base - migrar; 'resto' = detener - base sola)"
build/bench/bench_arranque "$base" "$vueltas"

echo
echo "== Memoria propia de moskela (sin MariaDB ni PHP)"
"$base/programa/moskela" correr >"$tmp/correr.log" 2>&1 &
pid=$!
for _ in $(seq 300); do grep -q "Listo:" "$tmp/correr.log" && break; sleep 0.1; done
memoria() { awk '/^VmRSS|^VmHWM/ {printf "%s %s kB  ", $1, $2} END {print ""}' "/proc/$pid/status"; }
sleep 1
echo -n "en reposo:           "; memoria
wrk -t2 -c64 -d"${segundos}s" "http://127.0.0.1:$puerto/" >/dev/null
wrk -t2 -c64 -d"${segundos}s" "http://127.0.0.1:$puerto/assets/pos-3f2a9c.js" >/dev/null
wrk -t2 -c16 -d"${segundos}s" "http://127.0.0.1:$puerto/api/productos" | grep -E "Requests/sec"
echo -n "tras la carga:       "; memoria
