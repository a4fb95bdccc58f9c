#!/usr/bin/env bash
# The web front against nginx, side by side in one run: the same screens folder and four
# php-cgi workers each (the demo application; the front supervises its own, as the server does,
# nginx's are restarted by a shell loop), wrk at 1, 16 and 256 connections on a small static
# file, a 200 KB asset and a PHP answer. Prints the medians of requests per second, p50 and p99
# of both, the medians of the rounds' ratios, and the front's memory idle and under load.
#   bash bench/web.sh [segundos por medida] [vueltas]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx.sh
raiz=$(pwd)
segundos=${1:-4}
vueltas=${2:-3}
for p in nginx wrk; do command -v $p >/dev/null || { echo "falta $p: bash scripts/preparar.sh"; exit 1; }; done
[ -x build/bench/bench_web ] || cmake --build build --target bench_web

tmp=$(mktemp -d /tmp/moskela-bench-web.XXXXXX)
chmod 755 "$tmp"  # nginx reads the screens as its own user
pids=()
grupos=()  # process groups of nginx's worker loops, each with its php-cgi
terminar() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for g in "${grupos[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

# Fixture: the demo's screens plus a 200 KB asset; a data folder for the application.
cp -r demo/pantallas "$tmp/pantallas"
head -c 151552 /dev/urandom | base64 -w 100 >"$tmp/pantallas/assets/grande-200k.js"  # about 200 KB
mkdir -p "$tmp/datos"
printf 'APP_KEY=\nAPP_ENV=production\nAPP_DEBUG=false\nDB_CONNECTION=mariadb\nCACHE_STORE=array\nLOG_LEVEL=error\n' >"$tmp/datos/.env"
frente="$raiz/demo/app/public/index.php"

# nginx's four workers, each restarted by a loop when it recycles itself after 500 requests.
# The front starts and supervises four of its own on 9201 to 9204, as the server does: a pool
# counts each worker's requests from its start, so the two servers never share workers.
direcciones=()
for i in 1 2 3 4; do
  dir="127.0.0.1:921$i"
  direcciones+=("$dir")
  setsid bash -c "cd demo/app && while :; do POS_DATOS='$tmp/datos' PHP_FCGI_CHILDREN=0 PHP_FCGI_MAX_REQUESTS=500 php-cgi -b $dir >/dev/null 2>&1 || sleep 0.1; done" &
  grupos+=($!)
done

build/bench/bench_web 18080 "$tmp/pantallas" "$frente" "$tmp/datos" supervisados:4:9201 2>"$tmp/bench_web.err" &
nuestro=$!
pids+=($nuestro)

upstream=""
# max_fails=0: a worker that refuses while it restarts is tried again at once, not set aside
# for ten seconds (which would turn most answers into 502 and flatter nginx's rate).
for d in "${direcciones[@]}"; do upstream+="server $d max_fails=0;"; done
{
  inicioNginx "$tmp"
  cat <<CONF
  client_body_temp_path $tmp/cuerpos;
  upstream php { $upstream }
  server {
    listen 127.0.0.1:18081 backlog=4096;
    root $tmp/pantallas;
    location ~ ^/(api(/|\$)|salud\$|up\$|sanctum/) {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $frente;
      fastcgi_param SCRIPT_NAME /index.php;
      fastcgi_param POS_DATOS $tmp/datos;
      fastcgi_pass php;
    }
    location /assets/ { add_header Cache-Control "public, max-age=31536000, immutable"; try_files \$uri /index.html; }
    location / { try_files \$uri /index.html; }
  }
}
CONF
} >"$tmp/nginx.conf"
nginx -c "$tmp/nginx.conf"
sleep 1

rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
reposo=$(rss $nuestro)

# One wrk run: answers per second that were not errors (a quick 502 is no answer), p50 and
# p99 in milliseconds, and how many were errors.
medir() {
  local hilos=2; [ "$2" -lt 2 ] && hilos=1
  wrk -t$hilos -c"$2" -d"${segundos}s" --latency "$1" 2>/dev/null | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    / requests in / { n = $1; t = $4; sub(/s,$/, "", t) }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { malas = $NF }
    END { printf "%.0f %.2f %.2f %d\n", (n - malas) / t, p50, p99, malas }'
}
mediana() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

printf '%-9s %5s | %9s %8s %8s %6s | %9s %8s %8s %6s | %6s %6s\n' destino conex "rps" "p50 ms" "p99 ms" "no-2xx" "nginx" "p50 ms" "p99 ms" "no-2xx" "rps÷" "p99÷"
for destino in ${DESTINOS:-/assets/pos-3f2a9c.css /assets/grande-200k.js /up}; do
  for c in 1 16 256; do
    a=(); b=()
    # Rounds take turns at going first, and the ratio is the median of each round's own ratio:
    # a slow phase of this shared machine then weighs on both sides of a pair alike.
    for v in $(seq "$vueltas"); do
      if [ $((v % 2)) -eq 1 ]; then
        a+=("$(medir "http://127.0.0.1:18080$destino" $c)")
        b+=("$(medir "http://127.0.0.1:18081$destino" $c)")
      else
        b+=("$(medir "http://127.0.0.1:18081$destino" $c)")
        a+=("$(medir "http://127.0.0.1:18080$destino" $c)")
      fi
    done
    campo() { local i=$1; shift; printf '%s\n' "$@" | awk -v i=$i '{print $i}' | mediana; }
    cociente() { for v in $(seq 0 $((vueltas - 1))); do
        echo "${a[$v]} ${b[$v]}" | awk -v i=$1 '{ printf "%.4f\n", $i / ($(i + 4) > 0 ? $(i + 4) : 1) }'; done | mediana; }
    ar=$(campo 1 "${a[@]}"); a50=$(campo 2 "${a[@]}"); a99=$(campo 3 "${a[@]}")
    br=$(campo 1 "${b[@]}"); b50=$(campo 2 "${b[@]}"); b99=$(campo 3 "${b[@]}")
    am=$(campo 4 "${a[@]}"); bm=$(campo 4 "${b[@]}")
    printf '%-9s %5s | %9s %8s %8s %6s | %9s %8s %8s %6s | %6.2f %6.2f\n' "$(basename $destino | cut -c1-9)" "$c" "$ar" "$a50" "$a99" "$am" "$br" "$b50" "$b99" "$bm" \
      "$(cociente 1)" "$(cociente 3)"
  done
done
echo "memoria de moskela: en reposo ${reposo} KB, pico bajo carga $(hwm $nuestro) KB"
echo "diagnósticos de moskela: $(wc -l <"$tmp/bench_web.err") líneas; las primeras:"; head -3 "$tmp/bench_web.err"
