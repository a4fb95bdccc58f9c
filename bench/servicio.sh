#!/usr/bin/env bash
# The service under a real systemd booted in namespaces of its own (as the service's test does):
# the unit's exposure by `systemd-analyze security` beside Debian's own nginx and MariaDB units,
# and the time from `moskela iniciar` to the service answering /salud, over several starts.
#   bash bench/servicio.sh [vueltas]
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
vueltas="${1:-5}"
programa_construido="$raiz/build/src/moskela"
[ -x "$programa_construido" ] || { echo "falta $programa_construido: cmake --build build" >&2; exit 1; }

trabajo="$raiz/build/bench-servicio"
rm -rf "$trabajo"
base="$trabajo/Punto de Venta"
bash "$raiz/scripts/instalacion_demo.sh" "$base" "$programa_construido"
m="$base/programa/moskela"

setsid "$raiz/tests/e2e/systemd_privado.sh" >/dev/null 2>&1 &
unshare_pid=$!
pid1=""
for _ in $(seq 100); do
  sleep 0.1
  pid1=$(cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null | awk '{print $1}')
  [ -n "$pid1" ] && break
done
# Only the processes this script started: the namespace's PID 1 takes everything in it along.
trap 'kill -KILL "$pid1" 2>/dev/null || true; wait "$unshare_pid" 2>/dev/null || true' EXIT
en() { nsenter -t "$pid1" -a "$@"; }
for _ in $(seq 120); do
  estado=$(en systemctl is-system-running 2>/dev/null || true)
  [ "$estado" = running ] || [ "$estado" = degraded ] && break
  sleep 0.5
done

en "$m" instalar >/dev/null
echo "Exposición (systemd-analyze security; menos es mejor):"
for u in PuntoDeVenta.service nginx.service mariadb.service; do
  printf '  %-22s %s\n' "$u" "$(en systemd-analyze security "$u" 2>/dev/null | tail -1 | sed 's/.*: //')"
done

ms() { date +%s%3N; }
echo "De «moskela iniciar» a /salud (ms): iniciar volvió (READY=1) · /salud contesta"
for i in $(seq "$vueltas"); do
  en "$m" detener
  t0=$(ms)
  en "$m" iniciar
  t1=$(ms)
  until en curl -sf -o /dev/null --max-time 1 http://127.0.0.1:8080/salud; do sleep 0.02; done
  t2=$(ms)
  echo "  vuelta $i: $((t1 - t0)) · $((t2 - t0))"
done
en "$m" desinstalar >/dev/null
