#!/usr/bin/env bash
# Ctrl+C reaches a Windows program under Wine as SIGINT to its process: the Windows build's
# console handler must turn it into a cancellation, and the program must end in order.
set -u
ayudante=$1
salida=$(mktemp)
trap 'rm -f "$salida"' EXIT
/usr/lib/wine/wine64 "$ayudante" interrumpible >"$salida" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q listo "$salida" && break
  sleep 0.1
done
grep -q listo "$salida" || { echo "el ayudante no arrancó"; cat "$salida"; kill -9 $pid; exit 1; }
kill -INT $pid
for _ in $(seq 1 300); do
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null; then echo "no terminó tras Ctrl+C"; kill -9 $pid; exit 1; fi
wait $pid
codigo=$?
tr -d '\r' <"$salida" | grep -qx cancelado || { echo "no avisó la cancelación:"; cat "$salida"; exit 1; }
[ $codigo -eq 0 ] || { echo "terminó con $codigo"; exit 1; }
echo "Ctrl+C: bien"
