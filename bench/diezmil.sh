#!/usr/bin/env bash
# Ten thousand kept-alive connections: the whole server (`moskela correr` on a demo
# installation, its connection caps lifted) against nginx tuned for them (as many workers as
# the server has processors, worker_connections 20,000, reuseport, open_file_cache, sendfile,
# endless keep-alive), and against a second nginx with the same configuration, whose ratio to
# the first is this run's A/A noise band.
#  1. wrk with 10,000 connections (and with 256, for comparison) on the 2 KB asset: answers
#     per second, p99, CPU µs per answer (the server process, or nginx's master and workers);
#     rounds take turns at going first, ratios are medians of the rounds' own ratios.
#  2. Memory with 10,000 idle kept-alive connections (each sent one GET and waits), 8 s after
#     they were opened: USS (private pages) and PSS of the server, and of nginx's master and
#     workers together.
# With six processors or more the servers run on 0-2 and the clients on 3-5 (NUCLEOS=no:
# unpinned; NUCLEOS="0-5 6-11": other sets).
#   bash bench/diezmil.sh [segundos por medida] [vueltas]
# CONSTRUCCION=build-x measures the program of another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx.sh
segundos=${1:-10}
vueltas=${2:-3}
for p in nginx wrk python3; do command -v $p >/dev/null || { echo "falta $p: bash scripts/preparar.sh"; exit 1; }; done
ulimit -n "$(ulimit -Hn)"
[ "$(ulimit -n)" -ge 12000 ] || { echo "hacen falta 12.000 descriptores por proceso (ulimit -Hn: $(ulimit -Hn))"; exit 1; }
servidor=(); cliente=(); procesadores=$(nproc)
nucleos=${NUCLEOS:-}
if [ -z "$nucleos" ] && [ "$(nproc)" -ge 6 ]; then nucleos="0-2 3-5"; fi
if [ -n "$nucleos" ] && [ "$nucleos" != no ]; then
  read -r ns nc <<<"$nucleos"
  servidor=(taskset -c "$ns"); cliente=(taskset -c "$nc")
  procesadores=$(taskset -c "$ns" nproc)
fi
construccion=${CONSTRUCCION:-build}
[ -f "$construccion/CMakeCache.txt" ] && cmake --build "$construccion" --target moskela >/dev/null

tmp=$(mktemp -d /tmp/moskela-bench-diezmil.XXXXXX)
chmod 755 "$tmp"
pid=""
terminar() {
  for n in a b; do [ -f "$tmp/$n/nginx.pid" ] && kill "$(cat "$tmp/$n/nginx.pid")" 2>/dev/null || true; done
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

base="$tmp/PuntoDeVenta"
bash scripts/instalacion_demo.sh "$base" "$construccion/src/moskela"
"$base/programa/moskela" instalar >"$tmp/instalar.log" || { cat "$tmp/instalar.log"; exit 1; }
python3 - "$base/datos/servidor.json" <<'PY'
import json, sys
p = sys.argv[1]
c = json.load(open(p))
c["conexiones_maximas"] = c["conexiones_por_cliente"] = 1000000
c["registro_accesos"] = False  # nginx's has none either
json.dump(c, open(p, "w"), indent=2)
PY
puerto=$("$base/programa/moskela" puerto)
"${servidor[@]}" "$base/programa/moskela" correr >"$tmp/correr.log" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q "Listo:" "$tmp/correr.log" && break; sleep 0.1; done
grep -q "Listo:" "$tmp/correr.log" || { cat "$tmp/correr.log"; exit 1; }

declare -A puertos=([a]=18181 [b]=18184)
for n in a b; do
  mkdir -p "$tmp/$n"
  {
    inicioNginx "$tmp/$n" | sed "s/^worker_processes auto;/worker_processes $procesadores;\nworker_rlimit_nofile 30000;/; s/worker_connections 4096;/worker_connections 20000;/"
    cat <<CONF
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  open_file_cache max=1000;
  server {
    listen 127.0.0.1:${puertos[$n]} backlog=16384 reuseport;
    root $base/programa/pantallas;
    location /assets/ { add_header Cache-Control "public, max-age=31536000, immutable"; }
  }
}
CONF
  } >"$tmp/$n/nginx.conf"
  "${servidor[@]}" nginx -c "$tmp/$n/nginx.conf"
done
sleep 0.5
ruta=/assets/pos-3f2a9c.js
for p in "$puerto" "${puertos[a]}" "${puertos[b]}"; do
  curl -sf -o /dev/null "http://127.0.0.1:$p$ruta" || { echo "no contesta: $p"; cat "$tmp"/*/nginx-error.log; exit 1; }
done

cpu() { local t=0; for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done; echo $t; }
nginxes() { local m; m=$(cat "$tmp/$1/nginx.pid"); echo "$m $(pgrep -P "$m" | tr '\n' ' ')"; }
procesos() { case $1 in m) echo "$pid" ;; *) nginxes "$1" ;; esac; }
url() { case $1 in m) echo "http://127.0.0.1:$puerto$ruta" ;; *) echo "http://127.0.0.1:${puertos[$1]}$ruta" ;; esac; }
tic=$(getconf CLK_TCK)

# One wrk run: answers per second that were 2xx/3xx, p99 ms, the others (with socket errors),
# CPU µs per answer.
medir() {  # side connections
  local antes despues salida
  antes=$(cpu $(procesos "$1"))
  salida=$("${cliente[@]}" wrk -t3 -c"$2" -d"${segundos}s" --timeout 10s --latency "$(url "$1")" 2>/dev/null)
  despues=$(cpu $(procesos "$1"))
  echo "$salida" | awk -v ticks=$((despues - antes)) -v tic="$tic" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    / requests in / { n = $1; t = $4; sub(/s,$/, "", t) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { malas += $NF }
    /Socket errors/ { gsub(/,/, ""); malas += $4 + $6 + $8 + $10 }
    END { printf "%.0f %.2f %d %.2f\n", (n - malas) / t, p99, malas, (n > 0 ? ticks * 1e6 / tic / n : 0) }'
  sleep 2  # the closed connections' ends, before the next side's run
}
mediana() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
campo() { local i=$1; shift; printf '%s\n' "$@" | awk -v i=$i '{print $i}' | mediana; }
cociente() {  # field, then the pairs "ours theirs" of each round
  local i=$1; shift
  printf '%s\n' "$@" | awk -v i=$i '{ printf "%.4f\n", $i / ($(i + 4) > 0 ? $(i + 4) : 1) }' | mediana
}

printf '%-9s %6s | %8s %8s %5s %6s | %8s %8s %5s %6s | %6s %6s %6s\n' lado conex rps "p99 ms" malas "µs cpu" \
  nginx "p99 ms" malas "µs cpu" "rps÷" "p99÷" "cpu÷"
for c in ${CONEXIONES:-256 10000}; do
  m=(); a=(); b=(); ma=(); ba=()
  for v in $(seq "$vueltas"); do
    # Each round in another order, so that none goes first or last every time.
    case $((v % 3)) in
      1) x=$(medir m "$c"); y=$(medir a "$c"); z=$(medir b "$c") ;;
      2) y=$(medir a "$c"); z=$(medir b "$c"); x=$(medir m "$c") ;;
      0) z=$(medir b "$c"); x=$(medir m "$c"); y=$(medir a "$c") ;;
    esac
    m+=("$x"); a+=("$y"); b+=("$z"); ma+=("$x $y"); ba+=("$z $y")
  done
  for lado in moskela nginx-b; do
    if [ $lado = moskela ]; then s=("${m[@]}"); pares=("${ma[@]}"); else s=("${b[@]}"); pares=("${ba[@]}"); fi
    printf '%-9s %6s | %8s %8s %5s %6s | %8s %8s %5s %6s | %6.2f %6.2f %6.2f\n' $lado "$c" \
      "$(campo 1 "${s[@]}")" "$(campo 2 "${s[@]}")" "$(campo 3 "${s[@]}")" "$(campo 4 "${s[@]}")" \
      "$(campo 1 "${a[@]}")" "$(campo 2 "${a[@]}")" "$(campo 3 "${a[@]}")" "$(campo 4 "${a[@]}")" \
      "$(cociente 1 "${pares[@]}")" "$(cociente 2 "${pares[@]}")" "$(cociente 4 "${pares[@]}")"
  done
done

# Memory with 10,000 idle kept-alive connections, on each side in turn.
memoria() {  # processes: USS and PSS, kB, summed
  for p in "$@"; do awk '/^Pss:/ {s += $2} /^Private_(Clean|Dirty):/ {u += $2} END {print u, s}' "/proc/$p/smaps_rollup"; done |
    awk '{u += $1; s += $2} END {printf "USS %d kB, PSS %d kB", u, s}'
}
for lado in m a; do
  nombre=moskela; [ $lado = a ] && nombre=nginx
  p=$puerto; [ $lado = a ] && p=${puertos[a]}
  antes=$(memoria $(procesos $lado))
  coproc TANDA { python3 bench/conexiones.py abrir "$p" 10000 127.0.0.1 ociosas; }
  read -r _ <&"${TANDA[0]}"
  sleep 8  # idle a while, past the sweeps that act on idle connections
  echo "$nombre: en reposo $antes; con 10.000 ociosas $(memoria $(procesos $lado))"
  exec {TANDA[1]}>&-
  wait "$TANDA_PID" 2>/dev/null || true
  sleep 2
done
