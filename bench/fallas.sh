#!/usr/bin/env bash
# The whole server (the built moskela on a demo installation, its own MariaDB and four php-cgi)
# under load and faults, in network and mount namespaces of its own, so that its fixed ports
# never meet another server's and its data folder can be a small file system that fills up.
# Prints one table: each row a count or a figure of this run.
#   bash bench/fallas.sh [segundos de cada carga] [segundos tras la carga]
# Needs root (the namespace), wrk and curl.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${MOSKELA_RED_PROPIA:-}" ]; then
  exec unshare --net --mount --propagation private env MOSKELA_RED_PROPIA=1 bash "$0" "$@"
fi
ip link set lo up
# 10,000 idle connections: the clients hold a descriptor each, and so does the server.
ulimit -Hn 200000 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
segundos=${1:-60}
despues=${2:-60}
command -v wrk >/dev/null || { echo "falta wrk: bash scripts/preparar.sh"; exit 1; }
cmake --build build --target moskela >/dev/null

tmp=$(mktemp -d /tmp/moskela-bench-fallas.XXXXXX)
pid=""
cargas=()
terminar() {
  for c in "${cargas[@]}"; do kill "$c" 2>/dev/null || true; done
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  umount "$tmp/PuntoDeVenta/datos" 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT

base="$tmp/PuntoDeVenta"
bash scripts/instalacion_demo.sh "$base" build/src/moskela
mkdir -p "$base/datos"
mount -t tmpfs -o size=512m,mode=700 tmpfs "$base/datos"
"$base/programa/moskela" instalar >"$tmp/instalar.log" 2>&1 || { cat "$tmp/instalar.log"; exit 1; }
puerto=$("$base/programa/moskela" puerto)
# 10,000 idle connections from one address: over the caps the program derives from a
# descriptor limit of 20,000 (5,000 in all, 2,500 from one address), so they are set here.
python3 - "$base/datos/servidor.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["conexiones_maximas"] = c["conexiones_por_cliente"] = 15000
json.dump(c, open(sys.argv[1], "w"))
PY
url="http://127.0.0.1:$puerto"

# The nightly backup runs at 02:30 local time: the program's time zone puts that moment 45 s
# after its start, while its data folder is full.
objetivo=$(($(date +%s) + 45))
desfase=$(((9000 - objetivo % 86400 + 86400) % 86400))
zona=$(printf 'NOC-%02d:%02d:%02d' $((desfase / 3600)) $((desfase % 3600 / 60)) $((desfase % 60)))
arrancar() {
  TZ=$zona "$base/programa/moskela" correr >>"$tmp/correr.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$url/api/productos")" = 200 ] && return 0
    sleep 0.1
  done
  echo "el servidor no arrancó"; tail "$tmp/correr.log"; exit 1
}
kb() { awk -v c="$2" '$1 == c":" {print $2}' "/proc/$1/status"; }
hijos() { cat /proc/"$pid"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true; }
hijosLlamados() { for h in $(hijos); do [ "$(cat /proc/"$h"/comm 2>/dev/null)" = "$1" ] && echo "$h"; done; true; }
fila() { printf '%-62s %14s   %s\n' "$1" "$2" "$3"; }

# One wrk run in the background: its report goes to a file. --timeout: an answer that takes
# longer counts as one that never came.
cargar() {  # ruta conexiones archivo
  wrk -t2 -c"$2" -d"${segundos}s" --timeout 10s "$url$1" >"$3" 2>&1 &
  cargas+=($!)
}
resumen() {  # archivo: answers, not-2xx, timeouts, other socket errors
  awk '/ requests in / {n = $1}
       /Non-2xx/ {malas = $NF}
       /Socket errors/ {for (i = 1; i <= NF; i++) {v = $(i + 1); sub(/,/, "", v);
         if ($i == "connect") c = v; if ($i == "read") r = v; if ($i == "write") w = v; if ($i == "timeout") t = v}}
       END {printf "%d %d %d %d\n", n, malas, t, c + r + w}' "$1"
}

arrancar
sleep 5
reposo=$(kb "$pid" VmRSS)
printf '%-62s %14s   %s\n' "medida" "valor" "se espera"
fila "memoria de moskela en reposo" "$((reposo / 1024)) MB" ""

# The data folder full: a backup fails with a clear error and leaves no file behind, and so
# does the nightly one (its error on the console; the log file, on the same full disk, counts the
# lines it lost); the server keeps serving, and with room again the next backup works and the log
# says how many lines it lost.
antes=$(ls "$base/datos/respaldos" 2>/dev/null | wc -l)
lineas=$(wc -l <"$tmp/correr.log")
lineasArchivo=$(wc -l <"$base/datos/logs/servidor.log")
fallocate -l "$(df --output=avail -B1 "$base/datos" | tail -1)" "$base/datos/relleno" 2>/dev/null ||
  dd if=/dev/zero of="$base/datos/relleno" bs=1M 2>/dev/null || true
lleno=$("$base/programa/moskela" respaldar 2>&1 || true)
sirve=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$url/api/productos")
# Lines for the log while it cannot be written: a php-cgi killed every half second (the file's
# last block may still hold a few lines).
while [ "$(date +%s)" -lt $((objetivo + 10)) ]; do
  kill -KILL "$(hijosLlamados php-cgi | head -1)" 2>/dev/null || true
  sleep 0.5
done
nocturno=$(tail -n +"$((lineas + 1))" "$tmp/correr.log" | grep -m1 'respaldo' || echo "ninguno")
# The log's lines of that time: on the console, and those its file (on the full disk) took.
enConsola=$(($(wc -l <"$tmp/correr.log") - lineas))
enArchivo=$(($(wc -l <"$base/datos/logs/servidor.log") - lineasArchivo))
sobran=$(($(ls -A "$base/datos/respaldos" 2>/dev/null | wc -l) - antes))
rm -f "$base/datos/relleno"
kill -KILL "$(hijosLlamados php-cgi | head -1)" 2>/dev/null || true  # the next line, with room
sleep 1
perdidas=$(grep -o '[0-9]* líneas\? de la bitácora no se pud[a-z]* escribir' "$base/datos/logs/servidor.log" | tail -1 || true)
vuelve=$("$base/programa/moskela" respaldar 2>&1 && echo bien || echo mal)
fila "datos llenos: moskela respaldar" "$(echo "$lleno" | grep -c '^Error: ') error" "un error claro"
echo "    $lleno" | head -2 | sed "s|$tmp|…|g"
fila "  respaldo nocturno (en la consola)" "$(echo "$nocturno" | grep -c 'falló') error" "un error claro"
echo "    $nocturno" | head -1 | sed "s|$tmp|…|g" | cut -c1-160
fila "  archivos que dejaron en respaldos" "$sobran" "0"
fila "  la API mientras tanto" "$sirve" "200"
fila "  líneas de la bitácora mientras: en la consola, en su archivo" "$enConsola, $enArchivo" ""
fila "  con lugar otra vez: la bitácora cuenta lo perdido" "${perdidas:-nada}" "lo que faltó"
fila "  con lugar otra vez, moskela respaldar" "$(echo "$vuelve" | tail -1)" "bien"

# 10,000 idle kept-alive connections from another address, held: the program's memory with
# them, and a small file's p99 for a normal client without them and with them.
chico=/assets/pos-3f2a9c.js
sinOciosas=$(python3 bench/conexiones.py medir "$puerto" 300 127.0.0.1 "$chico")
exec 8> >(python3 bench/conexiones.py abrir "$puerto" 10000 127.0.0.3 ociosas >"$tmp/ociosas" 2>&1)
for _ in $(seq 600); do grep -q listas "$tmp/ociosas" 2>/dev/null && break; sleep 0.1; done
sleep 2
conOciosas=$(python3 bench/conexiones.py medir "$puerto" 300 127.0.0.1 "$chico")
abiertas=$(ss -Htn state established "( sport = :$puerto )" | wc -l)
sleep "$segundos"
conOciosasFin=$(python3 bench/conexiones.py medir "$puerto" 300 127.0.0.1 "$chico")
memOciosas=$(kb "$pid" VmRSS)
abiertasFin=$(ss -Htn state established "( sport = :$puerto )" | wc -l)
exec 8>&-
fila "10.000 conexiones ociosas: abiertas al empezar, tras ${segundos} s" "$abiertas, $abiertasFin" "10000"
fila "  memoria de moskela con ellas" "$((memOciosas / 1024)) MB" ""
fila "  archivo chico, otro cliente, sin ellas" "$sinOciosas" ""
fila "  archivo chico, otro cliente, con ellas (al empezar)" "$conOciosas" "p99 parecido"
fila "  archivo chico, otro cliente, con ellas (al final)" "$conOciosasFin" "p99 parecido"

# Slow clients: 2,000 connections from another address, each sending its header a byte every
# 10 s. A normal client's p99 on a PHP path, without them and with them; and whether a worker
# was ever held (the workers' connections to the program, counted every second).
sinGoteo=$(python3 bench/conexiones.py medir "$puerto" 300 127.0.0.1 /up)
exec 7> >(python3 bench/conexiones.py goteo "$puerto" 2000 127.0.0.2 >"$tmp/goteo" 2>&1)
for _ in $(seq 50); do grep -q listas "$tmp/goteo" 2>/dev/null && break; sleep 0.1; done
conGoteo=$(python3 bench/conexiones.py medir "$puerto" 300 127.0.0.1 /up)
# The program keeps its connection to a worker open for 2 s after the last request: the
# counting starts once those of the client above are closed.
sleep 3
ocupados=0
fin=$((SECONDS + segundos))
while [ $SECONDS -lt $fin ]; do
  # An established connection to a worker's port (9101…) is a worker at work (or one kept
  # for its next request: none is left after the pause above).
  n=$(ss -Htn state established '( sport >= :9101 and sport <= :9199 )' | wc -l)
  [ "$n" -gt "$ocupados" ] && ocupados=$n
  sleep 1
done
exec 7>&-
for _ in $(seq 100); do grep -q cerradas "$tmp/goteo" && break; sleep 0.1; done
fila "2.000 clientes lentos (un byte de cabecera cada 10 s, ${segundos} s)" "$(grep -o 'cerradas.*' "$tmp/goteo")" ""
fila "  trabajadores de PHP ocupados a la vez, como mucho" "$ocupados" "0"
fila "  /up de otro cliente sin ellos" "$sinGoteo" ""
fila "  /up de otro cliente con ellos" "$conGoteo" "p99 parecido"

# php-cgi killed every 2 s while /up and the API are under load.
cargar /up 16 "$tmp/wrk-php"
cargar /api/productos 8 "$tmp/wrk-api"
fin=$((SECONDS + segundos))
muertos=0
while [ $SECONDS -lt $fin ]; do
  sleep 2
  victima=$(hijosLlamados php-cgi | shuf -n 1)
  [ -n "$victima" ] && kill -KILL "$victima" 2>/dev/null && muertos=$((muertos + 1))
done
wait "${cargas[@]}" 2>/dev/null || true
cargas=()
read -r n1 malas1 t1 e1 < <(resumen "$tmp/wrk-php")
read -r n2 malas2 t2 e2 < <(resumen "$tmp/wrk-api")
fila "php-cgi muertos (uno cada 2 s durante ${segundos} s)" "$muertos" ""
fila "  respuestas" "$((n1 + n2))" ""
fila "  respuestas que no fueron 2xx" "$((malas1 + malas2))" "0"
fila "  peticiones que nunca terminaron (más de 10 s)" "$((t1 + t2))" "0"
fila "  conexiones cortadas" "$((e1 + e2))" "0"

# mariadbd killed under load: what the API answered meanwhile, and when it served again.
cargar /up 8 "$tmp/wrk-fondo"
: >"$tmp/codigos"
(
  while :; do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 10 "$url/api/productos" >>"$tmp/codigos" || echo "sin respuesta" >>"$tmp/codigos"
    sleep 0.05
  done
) &
sondeo=$!
cargas+=($sondeo)
sleep 2
base_pid=$(hijosLlamados mariadbd | head -1)
inicio=$(date +%s.%N)
kill -KILL "$base_pid"
sleep 0.5
vuelta=""
for _ in $(seq 1200); do
  if [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$url/api/productos")" = 200 ]; then
    vuelta=$(echo "$(date +%s.%N) $inicio" | awk '{printf "%.1f", $1 - $2}')
    break
  fi
  sleep 0.1
done
sleep 1
kill "$sondeo" 2>/dev/null || true
wait "${cargas[@]}" 2>/dev/null || true
cargas=()
fila "mariadbd muerto: segundos hasta que la API contesta otra vez" "${vuelta:-nunca}" ""
fila "  lo que contestó la API mientras (código: veces)" "$(sort "$tmp/codigos" | uniq -c | awk '{printf "%s:%s ", $2, $1}')" "200 y 5xx, nunca sin respuesta"

pico=$(kb "$pid" VmHWM)
fila "memoria de moskela en el pico de las cargas" "$((pico / 1024)) MB" ""
sleep "$despues"
fila "memoria de moskela ${despues} s después" "$(($(kb "$pid" VmRSS) / 1024)) MB" "hasta $((2 * reposo / 1024)) MB"

# SIGKILL of the program under load: its children go with it, and its ports are free.
cargar /up 16 "$tmp/wrk-fin"
sleep 2
antes=$(hijos)
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
sleep 1
vivos=0
# A child that died but that nobody reaped yet (this namespace's init may not) is not alive.
for h in $antes; do
  estado=$(awk '{print $3}' "/proc/$h/stat" 2>/dev/null || true)
  [ -n "$estado" ] && [ "$estado" != Z ] && vivos=$((vivos + 1))
done
fila "moskela muerto con SIGKILL: hijos vivos 1 s después" "$vivos de $(echo "$antes" | wc -w)" "0"
fila "  puertos aún escuchando (web, base, PHP)" "$(ss -Hltn | wc -l)" "0"
wait "${cargas[@]}" 2>/dev/null || true
cargas=()
