#!/usr/bin/env bash
# The whole server on a demo installation against many connections:
#  1. its own memory (VmRSS, kB) idle, with 10,000 and then 20,000 idle kept-alive connections
#     (fewer where the descriptor limit of this shell cannot hold them: the most it can, less a
#     thousand), and one minute after each batch has closed; the caps are lifted for this part;
#  2. a normal client (another address) during a flood of 5,000 connections from one address
#     that send a header and never their body, with a descriptor limit of 4,096: with the
#     connection caps the program sets by default, and with the caps lifted;
#  3. a normal client (a third address) while two addresses fill the connection cap with bodies
#     that trickle in, a byte every 10 s, each closed one opened again, with a descriptor limit
#     of 8,192 and the default caps (1,984 in all, 992 per address).
#   MOSKELA=<programa> PARTES="memoria avalancha goteo" bash bench/conexiones.sh
#   (the built program and every part by default)
set -euo pipefail
cd "$(dirname "$0")/.."
programa=${MOSKELA:-build/src/moskela}
[ -n "${MOSKELA:-}" ] || cmake --build build --target moskela >/dev/null
# 20,000 connections on each side: the clients hold one descriptor each, and so does the server.
ulimit -Hn 200000 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"

tmp=$(mktemp -d /tmp/moskela-bench-conexiones.XXXXXX)
pid=""
parar() { [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; pid=""; }
trap 'parar; rm -rf "$tmp"' EXIT

base="$tmp/PuntoDeVenta"
bash scripts/instalacion_demo.sh "$base" "$programa"
"$base/programa/moskela" instalar >"$tmp/instalar.log" || { cat "$tmp/instalar.log"; exit 1; }
puerto=$("$base/programa/moskela" puerto)
arrancar() {
  : >"$tmp/correr.log"
  $1 "$base/programa/moskela" correr >"$tmp/correr.log" 2>&1 &
  pid=$!
  for _ in $(seq 300); do grep -q "Listo:" "$tmp/correr.log" && break; sleep 0.1; done
  sleep 1
}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
# Holds connections until its input closes: a coprocess per batch.
tanda() {
  coproc TANDA { python3 bench/conexiones.py abrir "$puerto" "$1" "$2" "$3"; }
  read -r _ <&"${TANDA[0]}"
}
soltar() { exec {TANDA[1]}>&-; wait "$TANDA_PID" 2>/dev/null || true; }

fijar() {
  python3 - "$base/datos/servidor.json" "$1" <<'PY'
import json, sys
ruta = sys.argv[1]
c = json.load(open(ruta))
c["conexiones_maximas"] = c["conexiones_por_cliente"] = int(sys.argv[2])
json.dump(c, open(ruta, "w"))
PY
}

partes=${PARTES:-memoria avalancha goteo}
parte() { [[ " $partes " == *" $1 "* ]]; }

if parte memoria; then
echo "== Memoria propia de moskela (VmRSS, kB)"
fijar 1000000
arrancar ""
echo "en reposo: $(rss)"
tope=$(( $(ulimit -n) - 1000 ))
for n in 10000 20000; do
  [ "$n" -gt "$tope" ] && n=$tope
  tanda "$n" 127.0.0.1 ociosas
  sleep 3
  echo -n "$n ociosas: $(rss)"
  soltar
  sleep 60
  echo "   un minuto después de cerrarlas: $(rss)"
done
parar
fi

if parte avalancha; then
echo
echo "== Un cliente normal (GET de un archivo, 300 veces) durante 5.000 conexiones atascadas de otra dirección, límite de 4.096 descriptores"
for caso in topes sin-topes; do
  if [ "$caso" = topes ]; then fijar 0; else fijar 1000000; fi
  arrancar "prlimit --nofile=4096:4096"
  echo -n "$caso, sin avalancha:  "; python3 bench/conexiones.py medir "$puerto" 300 127.0.0.2 /assets/pos-3f2a9c.js
  tanda 5000 127.0.0.1 atascadas
  sleep 2
  echo -n "$caso, con avalancha:  "; python3 bench/conexiones.py medir "$puerto" 300 127.0.0.2 /assets/pos-3f2a9c.js
  soltar
  parar
done
fi

if parte goteo; then
echo
echo "== Un cliente normal (GET de un archivo, 300 veces) mientras dos direcciones llenan el tope con cuerpos a cuentagotas, límite de 8.192 descriptores"
fijar 0
arrancar "prlimit --nofile=8192:8192"
echo -n "sin goteo:        "; python3 bench/conexiones.py medir "$puerto" 300 127.0.0.2 /assets/pos-3f2a9c.js
coproc GOTEO { python3 bench/conexiones.py goteo "$puerto" 1100 127.0.0.1,127.0.0.3 cuerpo; }
read -r _ <&"${GOTEO[0]}"
sleep 5
abiertas=$(ls "/proc/$pid/fd" | wc -l)
echo "descriptores del servidor con el goteo: $abiertas"
echo -n "con goteo:        "; python3 bench/conexiones.py medir "$puerto" 300 127.0.0.2 /assets/pos-3f2a9c.js
sleep 65
echo -n "a los 70 s:       "; python3 bench/conexiones.py medir "$puerto" 300 127.0.0.2 /assets/pos-3f2a9c.js
salida=${GOTEO[0]}
exec {GOTEO[1]}>&-
echo "goteo: $(cat <&"$salida")"
grep -c "se llegó al tope" "$base/datos/logs/servidor.log" | sed 's/^/avisos del tope en el log: /' || true
parar
fi
