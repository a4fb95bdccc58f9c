#!/usr/bin/env bash
# HTTPS against nginx, side by side in one run, on the same small static file: new TLS
# connections per second (every request on a fresh connection, a full handshake each) and
# keep-alive requests per second. nginx gets an ECDSA P-256 leaf and root made here with the
# openssl tool, as the front's authority issues them; both send leaf and root.
#   bash bench/tls.sh [segundos por medida] [vueltas]
# MEDIDAS="conexiones nuevas" (or "keep-alive") limits the run to one of the two; "memoria"
# measures instead what an idle TLS connection holds (PSS, nginx's master and workers summed):
# ociosas.py opens CONEXIONES (2,000) to each server, one request each, and holds them.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx.sh
segundos=${1:-4}
vueltas=${2:-3}
for p in nginx wrk openssl; do command -v $p >/dev/null || { echo "falta $p: bash scripts/preparar.sh"; exit 1; }; done
[ -x build/bench/bench_web ] || cmake --build build --target bench_web

tmp=$(mktemp -d /tmp/moskela-bench-tls.XXXXXX)
chmod 755 "$tmp"
pids=()
terminar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

cp -r demo/pantallas "$tmp/pantallas"
archivo=/assets/pos-3f2a9c.css

cadenaNginx "$tmp"  # nginx's chain

# The front: the same file, no PHP asked for (the worker list is never dialled).
build/bench/bench_web 18080 "$tmp/pantallas" /dev/null "$tmp" 127.0.0.1:9209 "$tmp/tls" 2>"$tmp/bench_web.err" &
nuestro=$!
pids+=($nuestro)

{
  inicioNginx "$tmp"
  cat <<CONF
  server {
    listen 127.0.0.1:18081 ssl backlog=4096;
    ssl_certificate $tmp/cadena.crt;
    ssl_certificate_key $tmp/hoja.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $tmp/pantallas;
    location / { try_files \$uri /index.html; }
  }
}
CONF
} >"$tmp/nginx.conf"
nginx -c "$tmp/nginx.conf"
for i in $(seq 50); do curl -sk -o /dev/null "https://127.0.0.1:18080$archivo" && break; sleep 0.1; done
curl -sk -o /dev/null "https://127.0.0.1:18081$archivo"

medir() {  # url connections [extra header]: requests per second and p99 in ms
  local hilos=2; [ "$2" -lt 2 ] && hilos=1
  local extra=(); [ -n "${3:-}" ] && extra=(-H "$3")
  wrk -t$hilos -c"$2" -d"${segundos}s" --latency "${extra[@]}" "$1" 2>/dev/null | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /^Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { malas = $NF }
    /Socket errors/ { errores = $0 }
    END { printf "%.0f %.2f %d\n", rps, p99, malas }'
}
mediana() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
campo() { local i=$1; shift; printf '%s\n' "$@" | awk -v i=$i '{print $i}' | mediana; }

if [ "${MEDIDAS:-}" = memoria ]; then
  # Each round on servers just started: a server that has held connections keeps the memory it
  # freed for the next ones, and would show nothing more.
  n=${CONEXIONES:-2000}
  pss() { local t=0 p; for p in "$@" $(pgrep -P "$1" || true); do t=$((t + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup"))); done; echo "$t"; }
  porConexion() {  # port pid: KB of PSS per idle connection
    local antes despues
    antes=$(pss "$2")
    coproc OCIOSAS { python3 bench/ociosas.py "$1" "$n" "$archivo"; }
    read -r _ <&"${OCIOSAS[0]}"
    sleep 1
    despues=$(pss "$2")
    exec {OCIOSAS[1]}>&-
    wait "$OCIOSAS_PID" 2>/dev/null || true
    echo "$antes $despues" | awk -v n="$n" '{ printf "%.1f\n", ($2 - $1) / n }'
  }
  a=(); b=()
  for v in $(seq "$vueltas"); do
    kill "$nuestro"; wait "$nuestro" 2>/dev/null || true
    kill -QUIT "$(cat "$tmp/nginx.pid")"; sleep 1
    build/bench/bench_web 18080 "$tmp/pantallas" /dev/null "$tmp" 127.0.0.1:9209 "$tmp/tls" 2>>"$tmp/bench_web.err" &
    nuestro=$!
    pids+=($nuestro)
    nginx -c "$tmp/nginx.conf"
    for i in $(seq 50); do curl -sk -o /dev/null "https://127.0.0.1:18080$archivo" && break; sleep 0.1; done
    curl -sk -o /dev/null "https://127.0.0.1:18081$archivo"
    a+=("$(porConexion 18080 "$nuestro")")
    b+=("$(porConexion 18081 "$(cat "$tmp/nginx.pid")")")
  done
  am=$(printf '%s\n' "${a[@]}" | mediana); bm=$(printf '%s\n' "${b[@]}" | mediana)
  printf 'PSS por conexión TLS ociosa (%s conexiones, mediana de %s): moskela %s KB (%s), nginx %s KB (%s), cociente %.2f\n' \
    "$n" "$vueltas" "$am" "${a[*]}" "$bm" "${b[*]}" "$(echo "$am / $bm" | bc -l)"
  exit 0
fi

printf '%-16s %5s | %9s %8s %6s | %9s %8s %6s | %6s\n' medida conex "rps" "p99 ms" "no-2xx" "nginx" "p99 ms" "no-2xx" "rps÷"
IFS=, read -r -a medidas <<<"${MEDIDAS:-conexiones nuevas,keep-alive}"
for medida in "${medidas[@]}"; do
  cabecera=""; [ "$medida" = "conexiones nuevas" ] && cabecera="Connection: close"
  for c in 1 16 256; do
    [ "$medida" = "conexiones nuevas" ] && [ "$c" = 256 ] && continue
    a=(); b=()
    for v in $(seq "$vueltas"); do
      a+=("$(medir "https://127.0.0.1:18080$archivo" $c "$cabecera")")
      b+=("$(medir "https://127.0.0.1:18081$archivo" $c "$cabecera")")
    done
    ar=$(campo 1 "${a[@]}"); a99=$(campo 2 "${a[@]}"); am=$(campo 3 "${a[@]}")
    br=$(campo 1 "${b[@]}"); b99=$(campo 2 "${b[@]}"); bm=$(campo 3 "${b[@]}")
    printf '%-16s %5s | %9s %8s %6s | %9s %8s %6s | %6.2f\n' "$medida" "$c" "$ar" "$a99" "$am" "$br" "$b99" "$bm" "$(echo "$ar / $br" | bc -l)"
  done
done
echo "diagnósticos de moskela: $(wc -l <"$tmp/bench_web.err") líneas; las primeras:"; head -3 "$tmp/bench_web.err"
