#!/usr/bin/env bash
# Compressed text against nginx with "gzip on; gzip_static on", side by side in one run on the
# same screens folder: the demo's, with Debian's jQuery as a realistic bundle (unminified,
# 283 KiB, compressed by each server itself; and minified, with Debian's own .gz copy beside it,
# which both send as it is). For each file: the bytes on the wire to a client that takes gzip,
# and the CPU each server spends per answer under wrk at 16 connections that ask for gzip
# (medians of the rounds, which take turns at going first).
#   bash bench/compresion.sh [segundos] [vueltas]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx.sh
segundos=${1:-4}
vueltas=${2:-3}
for p in nginx wrk curl; do command -v $p >/dev/null || { echo "falta $p: bash scripts/preparar.sh"; exit 1; }; done
[ -f /usr/share/javascript/jquery/jquery.js ] || { echo "falta libjs-jquery: bash scripts/preparar.sh"; exit 1; }
[ -x build/bench/bench_web ] || cmake --build build --target bench_web

tmp=$(mktemp -d /tmp/moskela-bench-compresion.XXXXXX)
chmod 755 "$tmp"  # nginx reads the screens as its own user
nuestro=""
terminar() {
  [ -n "$nuestro" ] && kill "$nuestro" 2>/dev/null || true
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

cp -r demo/pantallas "$tmp/pantallas"
cp /usr/share/javascript/jquery/jquery.js "$tmp/pantallas/assets/app.js"
cp /usr/share/javascript/jquery/jquery.min.js "$tmp/pantallas/assets/app.min.js"
cp /usr/share/javascript/jquery/jquery.min.js.gz "$tmp/pantallas/assets/app.min.js.gz"
touch "$tmp/pantallas/assets/app.min.js.gz"  # not older than its file
mkdir -p "$tmp/datos"

# No PHP: only files are asked for (the pool's one address is never dialled).
build/bench/bench_web 18080 "$tmp/pantallas" "$PWD/demo/app/public/index.php" "$tmp/datos" 127.0.0.1:9 2>"$tmp/bench_web.err" &
nuestro=$!
{
  inicioNginx "$tmp"
  cat <<CONF
  gzip on;
  gzip_static on;
  gzip_vary on;
  gzip_types text/css text/javascript application/javascript application/json image/svg+xml application/manifest+json;
  server {
    listen 127.0.0.1:18081 backlog=4096;
    root $tmp/pantallas;
    location /assets/ { add_header Cache-Control "public, max-age=31536000, immutable"; try_files \$uri /index.html; }
    location / { add_header Cache-Control "no-cache"; try_files \$uri /index.html; }
  }
}
CONF
} >"$tmp/nginx.conf"
nginx -c "$tmp/nginx.conf"
sleep 1

# CPU seconds a process (and its children, for nginx's workers) has used so far.
cpu() {
  local t=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$t"
}
ticks=$(getconf CLK_TCK)
# One wrk run: answers per second and the server's CPU microseconds per answer.
medir() {
  local antes despues n
  antes=$(cpu "$2")
  n=$(wrk -t2 -c16 -d"${segundos}s" -H 'Accept-Encoding: gzip' "$1" 2>/dev/null | awk '/ requests in / {print $1}')
  despues=$(cpu "$2")
  echo "$n" | awk -v c=$((despues - antes)) -v t="$ticks" -v s="$segundos" '{ printf "%.0f %.1f\n", $1 / s, c / t * 1e6 / $1 }'
}
mediana() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
bytes() { curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip' "$1"; }
nginxPid=$(cat "$tmp/nginx.pid")

printf '%-22s %9s | %9s %9s | %9s %9s | %6s %6s\n' archivo "original" "bytes" "µs CPU" "nginx" "µs CPU" "bytes÷" "CPU÷"
for destino in /index.html /assets/pos-3f2a9c.css /assets/app.js /assets/app.min.js; do
  original=$(stat -c %s "$tmp/pantallas$destino")
  ba=$(bytes "http://127.0.0.1:18080$destino")
  bb=$(bytes "http://127.0.0.1:18081$destino")
  a=(); b=()
  for v in $(seq "$vueltas"); do
    if [ $((v % 2)) -eq 1 ]; then
      a+=("$(medir "http://127.0.0.1:18080$destino" "$nuestro")"); b+=("$(medir "http://127.0.0.1:18081$destino" "$nginxPid")")
    else
      b+=("$(medir "http://127.0.0.1:18081$destino" "$nginxPid")"); a+=("$(medir "http://127.0.0.1:18080$destino" "$nuestro")")
    fi
  done
  ca=$(printf '%s\n' "${a[@]}" | awk '{print $2}' | mediana)
  cb=$(printf '%s\n' "${b[@]}" | awk '{print $2}' | mediana)
  printf '%-22s %9s | %9s %9s | %9s %9s | %6.2f %6.2f\n' "$destino" "$original" "$ba" "$ca" "$bb" "$cb" \
    "$(echo "$ba / $bb" | bc -l)" "$(echo "$ca / $cb" | bc -l)"
done
echo "diagnósticos de moskela: $(wc -l <"$tmp/bench_web.err") líneas"
