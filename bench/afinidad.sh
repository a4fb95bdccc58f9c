#!/usr/bin/env bash
# The whole server given fewer processors than the machine has (taskset -c 0-2), wrk on three
# others (3-5): answers per second and p99 at 256 connections on an asset and on PHP (/up), and
# the server's thread count, for each program named (the built one by default), alternating.
#   PROGRAMAS="<antes> <después>" bash bench/afinidad.sh [segundos] [vueltas]
set -euo pipefail
cd "$(dirname "$0")/.."
segundos=${1:-5}
vueltas=${2:-3}
command -v wrk >/dev/null || { echo "falta wrk: bash scripts/preparar.sh"; exit 1; }
[ "$(nproc --all)" -ge 6 ] || { echo "hacen falta seis procesadores"; exit 1; }
programas=${PROGRAMAS:-build/src/moskela}
tmp=$(mktemp -d /tmp/moskela-bench-afinidad.XXXXXX)
pid=""
parar() { [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; pid=""; }
trap 'parar; rm -rf "$tmp"' EXIT

medir() {  # url: answers per second and p99 in ms
  taskset -c 3-5 wrk -t3 -c256 -d"${segundos}s" --latency "$1" 2>/dev/null | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%.0f %.2f", rps, p99 }'
}
i=0
for programa in $programas; do
  i=$((i + 1))
  base="$tmp/p$i/PuntoDeVenta"
  bash scripts/instalacion_demo.sh "$base" "$programa" >/dev/null
  "$base/programa/moskela" instalar >"$tmp/instalar$i.log" || { cat "$tmp/instalar$i.log"; exit 1; }
done
printf '%-40s %6s | %9s %8s | %9s %8s | %s\n' programa vuelta "asset/s" "p99 ms" "/up/s" "p99 ms" hilos
for v in $(seq "$vueltas"); do
  i=0
  for programa in $programas; do
    i=$((i + 1))
    base="$tmp/p$i/PuntoDeVenta"
    puerto=$("$base/programa/moskela" puerto)
    : >"$tmp/correr.log"
    taskset -c 0-2 "$base/programa/moskela" correr >"$tmp/correr.log" 2>&1 &
    pid=$!
    for _ in $(seq 300); do grep -q "Listo:" "$tmp/correr.log" && break; sleep 0.1; done
    sleep 1
    hilos=$(ls "/proc/$pid/task" | wc -l)
    a=$(medir "http://127.0.0.1:$puerto/assets/pos-3f2a9c.js")
    b=$(medir "http://127.0.0.1:$puerto/up")
    printf '%-40s %6s | %9s %8s | %9s %8s | %s\n' "$(echo "$programa" | tail -c 40)" "$v" $a $b "$hilos"
    parar
  done
done
