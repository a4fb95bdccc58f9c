#!/usr/bin/env bash
# The whole server against nginx, side by side in one run: `moskela correr` on a demo
# installation (its MariaDB, its four php-cgi workers, its local authority's TLS) beside nginx
# in front of the same four workers and the same screens folder, so that both pay the same PHP.
# Rows: a screen route (answered with index.html), a 2 KB, a 200 KB and a 20 MB asset, /up, an
# API path that reads the database, the same two against nginx with php-fpm (what a Linux shop
# would set up: pm = static, four children), TLS keep-alive, new TLS connections (wrk resumes its
# session), each at 16 and 256 connections; then full TLS handshakes one after another
# (openssl s_time -new). With six processors or more, the servers (with their PHP and MariaDB)
# run on processors 0-2 and the clients on 3-5, so that neither takes the other's
# (NUCLEOS=no: unpinned; NUCLEOS="0-5 6-11": other sets).
# Rounds take turns at going first; each ratio is the median of the rounds' own ratios (ours
# over nginx's: above 1 is better for answers per second, below 1 for p99 and CPU per answer).
# CPU per answer is the server process's own (moskela, or nginx's master and workers), not PHP's.
#   bash bench/completo.sh [segundos por medida] [vueltas]
# FILAS="pantalla,/up" limits the run to some rows; CONEXIONES="16" to some connection counts;
# ACCESOS=no runs the server without its access log; CONSTRUCCION=build-x measures the program
# of another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/nginx.sh
segundos=${1:-5}
vueltas=${2:-3}
for p in nginx wrk openssl curl php-fpm8.2; do command -v $p >/dev/null || { echo "falta $p: bash scripts/preparar.sh"; exit 1; }; done
# The processors of the servers and of the clients.
servidor=(); cliente=()
nucleos=${NUCLEOS:-}
if [ -z "$nucleos" ] && [ "$(nproc)" -ge 6 ]; then nucleos="0-2 3-5"; fi
if [ -n "$nucleos" ] && [ "$nucleos" != no ]; then
  read -r ns nc <<<"$nucleos"
  servidor=(taskset -c "$ns"); cliente=(taskset -c "$nc")
fi
# CONSTRUCCION: the build folder whose program is measured (build unless set).
construccion=${CONSTRUCCION:-build}
[ -f "$construccion/CMakeCache.txt" ] && cmake --build "$construccion" --target moskela >/dev/null

tmp=$(mktemp -d /tmp/moskela-bench-completo.XXXXXX)
chmod 755 "$tmp"  # nginx's workers read the screens as their own user
pid=""
terminar() {
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  [ -f "$tmp/fpm.pid" ] && kill "$(cat "$tmp/fpm.pid")" 2>/dev/null || true
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

base="$tmp/PuntoDeVenta"
bash scripts/instalacion_demo.sh "$base" "$construccion/src/moskela"
# The screens as a folder of this run's own, with a 200 KB asset beside the demo's 2 KB one.
rm "$base/programa/pantallas"
cp -r demo/pantallas "$base/programa/pantallas"
head -c 151552 /dev/urandom | base64 -w 100 >"$base/programa/pantallas/assets/grande-200k.js"
head -c 20000000 /dev/urandom >"$base/programa/pantallas/assets/grande-20m.bin"
chmod -R a+rX "$base/programa/pantallas" && chmod a+x "$base" "$base/programa"
"$base/programa/moskela" instalar >"$tmp/instalar.log" || { cat "$tmp/instalar.log"; exit 1; }
# ACCESOS=no: the server without its access log (to measure what the log costs).
if [ "${ACCESOS:-si}" = no ]; then
  python3 - "$base/datos/servidor.json" <<'PY'
import json, sys
p = sys.argv[1]
c = json.load(open(p))
c["registro_accesos"] = False
json.dump(c, open(p, "w"), indent=2)
PY
fi
puerto=$("$base/programa/moskela" puerto)
"${servidor[@]}" "$base/programa/moskela" correr >"$tmp/correr.log" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q "Listo:" "$tmp/correr.log" && break; sleep 0.1; done
grep -q "Listo:" "$tmp/correr.log" || { cat "$tmp/correr.log"; exit 1; }

cadenaNginx "$tmp"  # nginx's chain

# The server's own workers, found from its configuration: 127.0.0.1:9101 and on.
upstream=""
for i in 0 1 2 3; do upstream+="server 127.0.0.1:$((9101 + i)) max_fails=0;"; done
pn=18181; pt=18182; pf=18183  # nginx: plain, TLS, in front of php-fpm

# php-fpm as Debian ships it (its own php.ini and modules, opcache on), with the application's
# environment and user, and four children that live as long as it does.
usuario=$(ps -o user= -p "$(pgrep -P "$pid" php-cgi | head -1)")
cat >"$tmp/fpm.conf" <<CONF
[global]
pid = $tmp/fpm.pid
error_log = $tmp/fpm.log
daemonize = yes
[pos]
user = $usuario
group = $usuario
listen = 127.0.0.1:9201
listen.backlog = 4096
pm = static
pm.max_children = 4
chdir = $base/programa/app
clear_env = yes
env[POS_DATOS] = $base/datos
CONF
"${servidor[@]}" php-fpm8.2 -y "$tmp/fpm.conf" $([ "$(id -u)" -eq 0 ] && echo -R)
{
  inicioNginx "$tmp"
  cat <<CONF
  client_body_temp_path $tmp/cuerpos;
  ssl_certificate $tmp/cadena.crt;
  ssl_certificate_key $tmp/hoja.key;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:tls:1m;
  sendfile on;
  tcp_nopush on;
  upstream php { $upstream }
  upstream fpm { server 127.0.0.1:9201; }
  server {
    listen 127.0.0.1:$pn backlog=4096;
    listen 127.0.0.1:$pt ssl backlog=4096;
    root $base/programa/pantallas;
    location ~ ^/(api(/|\$)|salud\$|up\$|sanctum/) {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $base/programa/app/public/index.php;
      fastcgi_param SCRIPT_NAME /index.php;
      fastcgi_param POS_DATOS $base/datos;
      fastcgi_pass php;
    }
    location /assets/ { add_header Cache-Control "public, max-age=31536000, immutable"; try_files \$uri /index.html; }
    location / { add_header Cache-Control no-cache; try_files \$uri /index.html; }
  }
  server {
    listen 127.0.0.1:$pf backlog=4096;
    location / {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $base/programa/app/public/index.php;
      fastcgi_param SCRIPT_NAME /index.php;
      fastcgi_pass fpm;
    }
  }
}
CONF
} >"$tmp/nginx.conf"
"${servidor[@]}" nginx -c "$tmp/nginx.conf"
sleep 0.5
for u in "http://127.0.0.1:$puerto/api/productos" "http://127.0.0.1:$pn/api/productos" "http://127.0.0.1:$pf/api/productos" \
  "https://127.0.0.1:$pt/ventas" "https://127.0.0.1:$puerto/ventas"; do
  curl -sfk -o /dev/null "$u" || { echo "no contesta: $u"; cat "$tmp/nginx-error.log"; exit 1; }
done

# The program's own memory: resident (with the pages of the libraries it maps), proportional
# (shared pages split among the processes that map them), and its heap alone.
memoria() { awk '/^Rss:|^Pss:|^Anonymous:/ {printf "%s %s KB  ", $1, $2}' "/proc/$pid/smaps_rollup"; }
sleep 1
reposo=$(memoria)

# CPU ticks of the processes named. conHijos=si adds what their children that ended spent
# (the php-cgi workers a server replaced during the run).
conHijos=no
cpu() {
  local total=0 campos='$14 + $15'
  [ "$conHijos" = si ] && campos='$14 + $15 + $16 + $17'
  for p in "$@"; do total=$((total + $(awk "{print $campos}" "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo $total
}
nginxes() { local m; m=$(cat "$tmp/nginx.pid"); echo "$m $(pgrep -P "$m" | tr '\n' ' ')"; }
fpms() { local m; m=$(cat "$tmp/fpm.pid"); echo "$m $(pgrep -P "$m" | tr '\n' ' ')"; }
tic=$(getconf CLK_TCK)

# One wrk run: answers per second that were 2xx/3xx, p99 in ms, the others, CPU µs per answer.
medir() {  # url connections function-naming-the-processes [header]
  local hilos=2; [ "$2" -lt 2 ] && hilos=1
  local extra=(); [ -n "${4:-}" ] && extra=(-H "$4")
  local antes despues salida
  antes=$(cpu $($3))
  salida=$("${cliente[@]}" wrk -t$hilos -c"$2" -d"${segundos}s" --latency "${extra[@]}" "$1" 2>/dev/null)
  despues=$(cpu $($3))
  echo "$salida" | awk -v ticks=$((despues - antes)) -v tic="$tic" '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    / requests in / { n = $1; t = $4; sub(/s,$/, "", t) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { malas = $NF }
    END { buenas = n - malas; printf "%.0f %.2f %d %.0f\n", buenas / t, p99, malas, (n > 0 ? ticks * 1e6 / tic / n : 0) }'
}
mediana() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
campo() { local i=$1; shift; printf '%s\n' "$@" | awk -v i=$i '{print $i}' | mediana; }

declare -A filas=(
  [pantalla]="/ventas" [2k]="/assets/pos-3f2a9c.js" [200k]="/assets/grande-200k.js" [20m]="/assets/grande-20m.bin"
  [/up]="/up" [api-base]="/api/productos" [/up-fpm]="/up" [api-fpm]="/api/productos"
  [tls-keepalive]="/assets/pos-3f2a9c.js" [tls-nuevas]="/assets/pos-3f2a9c.js"
)
orden="pantalla 2k 200k 20m /up api-base /up-fpm api-fpm tls-keepalive tls-nuevas"
[ -n "${FILAS:-}" ] && orden=${FILAS//,/ }

printf '%-13s %5s | %8s %8s %5s %7s | %8s %8s %5s %7s | %6s %6s %6s\n' fila conex rps "p99 ms" malas "µs cpu" \
  nginx "p99 ms" malas "µs cpu" "rps÷" "p99÷" "cpu÷"
for fila in $orden; do
  [ -n "${filas[$fila]+x}" ] || continue  # handshake: below
  ruta=${filas[$fila]}
  nuestra="http://127.0.0.1:$puerto$ruta"; suya="http://127.0.0.1:$pn$ruta"; cabecera=""
  case $fila in
    tls-keepalive) nuestra="https://127.0.0.1:$puerto$ruta"; suya="https://127.0.0.1:$pt$ruta" ;;
    tls-nuevas) nuestra="https://127.0.0.1:$puerto$ruta"; suya="https://127.0.0.1:$pt$ruta"; cabecera="Connection: close" ;;
    /up-fpm|api-fpm) suya="http://127.0.0.1:$pf$ruta" ;;
  esac
  # The anchor's CPU: nginx's, and on the php-fpm rows php-fpm's too, beside ours with our
  # workers' (both then count what their PHP spends).
  nuestros() { echo "$pid"; }; suyos() { nginxes; }; conHijos=no
  case $fila in
    /up-fpm|api-fpm)
      nuestros() { echo "$pid $(pgrep -P "$pid" php-cgi | tr '\n' ' ')"; }; suyos() { echo "$(nginxes) $(fpms)"; }; conHijos=si ;;
  esac
  # moskela keeps its connections to the workers open for 2 s after its last request, and a
  # php-cgi serves one connection at a time: nginx's run waits until they are closed.
  pausa=0; case $fila in /up|api-base|/up-fpm|api-fpm) pausa=3 ;; esac
  for c in ${CONEXIONES:-16 256}; do
    a=(); b=()
    for v in $(seq "$vueltas"); do
      if [ $((v % 2)) -eq 1 ]; then
        a+=("$(medir "$nuestra" "$c" nuestros "$cabecera")")
        sleep $pausa
        b+=("$(medir "$suya" "$c" suyos "$cabecera")")
      else
        b+=("$(medir "$suya" "$c" suyos "$cabecera")")
        a+=("$(medir "$nuestra" "$c" nuestros "$cabecera")")
        sleep $pausa
      fi
    done
    cociente() { for v in $(seq 0 $((vueltas - 1))); do
        echo "${a[$v]} ${b[$v]}" | awk -v i=$1 '{ printf "%.4f\n", $i / ($(i + 4) > 0 ? $(i + 4) : 1) }'; done | mediana; }
    printf '%-13s %5s | %8s %8s %5s %7s | %8s %8s %5s %7s | %6.2f %6.2f %6.2f\n' "$fila" "$c" \
      "$(campo 1 "${a[@]}")" "$(campo 2 "${a[@]}")" "$(campo 3 "${a[@]}")" "$(campo 4 "${a[@]}")" \
      "$(campo 1 "${b[@]}")" "$(campo 2 "${b[@]}")" "$(campo 3 "${b[@]}")" "$(campo 4 "${b[@]}")" \
      "$(cociente 1)" "$(cociente 2)" "$(cociente 4)"
  done
done

# Full handshakes, one after another: a tablet's first connection.
if [ -z "${FILAS:-}" ] || [[ ",${FILAS}," == *",handshake,"* ]]; then
  handshakes() {  # port: new connections per second, over the wall time of the run
    local t0 t1 n
    t0=$(date +%s.%N)
    n=$("${cliente[@]}" openssl s_time -connect "127.0.0.1:$1" -new -time "$segundos" 2>/dev/null | awk '/connections in/ { print $1; exit }')
    t1=$(date +%s.%N)
    echo "$n $t0 $t1" | awk '{ printf "%.0f\n", $1 / ($3 - $2) }'
  }
  a=(); b=(); r=()
  for v in $(seq "$vueltas"); do
    x=$(handshakes "$puerto"); y=$(handshakes "$pt")
    a+=("$x"); b+=("$y"); r+=("$(echo "$x $y" | awk '{printf "%.4f", $1 / ($2 > 0 ? $2 : 1)}')")
  done
  printf '%-13s %5s | %8s %8s %5s %7s | %8s %8s %5s %7s | %6.2f\n' handshake 1 "$(printf '%s\n' "${a[@]}" | mediana)" - - - \
    "$(printf '%s\n' "${b[@]}" | mediana)" - - - "$(printf '%s\n' "${r[@]}" | mediana)"
fi
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
echo "nginx (maestro y trabajadores), al final: $(for p in $(nginxes); do rss "$p"; done | awk '{s += $1} END {print s}') KB residentes"
echo "memoria de moskela en reposo:        $reposo"
echo "memoria de moskela al final:         $(memoria) (pico residente $(awk '/^VmHWM/ {print $2}' "/proc/$pid/status") KB)"
sleep 60
echo "memoria de moskela un minuto después: $(memoria)"
