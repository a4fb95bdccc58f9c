#!/usr/bin/env bash
# The updater's download against `curl -o` of the same file from the same local nginx, in
# alternating rounds: a 10 MB and a 500 MB installer. The updater writes to a .parcial file,
# digests it with SHA-256 in the same pass, flushes it to disk and renames it; curl only writes.
# curl is measured twice: as it is, and followed by `sync` of its file, the same durability as
# the updater's. Prints the medians, the medians of the rounds' ratios, and the updater's peak
# memory at each size (it must not grow with the file).
#   bash bench/descarga.sh [vueltas]
set -euo pipefail
cd "$(dirname "$0")/.."
vueltas=${1:-5}
command -v nginx >/dev/null || { echo "falta nginx: bash scripts/preparar.sh"; exit 1; }
[ -x build/bench/bench_descarga ] || cmake --build build --target bench_descarga

tmp=$(mktemp -d /tmp/moskela-bench-descarga.XXXXXX)
chmod 755 "$tmp"
terminar() {
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  rm -rf "$tmp"
}
trap terminar EXIT
mkdir -p "$tmp/nube" "$tmp/bajadas"
cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server { listen 127.0.0.1:18090; root $tmp/nube; }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" -g 'daemon on;'

mediana() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
printf '%-8s %10s %14s %12s %14s %20s %14s\n' "tamaño" "curl (s)" "curl+sync (s)" "nuestro (s)" "nuestro/curl" "nuestro/curl+sync" "memoria (MB)"
for megas in 10 500; do
  archivo="$tmp/nube/InstalarPuntoDeVenta-$megas.deb"
  head -c "$((megas * 1048576))" /dev/urandom >"$archivo"
  chmod 644 "$archivo"
  tamano=$(stat -c %s "$archivo")
  sha=$(sha256sum "$archivo" | cut -d' ' -f1)
  url="http://127.0.0.1:18090/$(basename "$archivo")"
  curl -s -o /dev/null "$url"  # warm the page cache
  : >"$tmp/c"; : >"$tmp/s"; : >"$tmp/n"; : >"$tmp/r"; : >"$tmp/rs"; : >"$tmp/m"
  for ((v = 0; v < vueltas; v++)); do
    c=$(curl -s -w '%{time_total}' -o "$tmp/bajadas/curl.bin" "$url")
    rm -f "$tmp/bajadas/curl.bin"
    t0=$(date +%s.%N)
    curl -s -o "$tmp/bajadas/curl.bin" "$url"
    sync "$tmp/bajadas/curl.bin"
    s=$(echo "$(date +%s.%N) $t0" | awk '{print $1-$2}')
    rm -f "$tmp/bajadas/curl.bin"
    read -r n m < <(build/bench/bench_descarga "$url" "$tmp/bajadas/nuestro.deb" "$tamano" "$sha")
    rm -f "$tmp/bajadas/nuestro.deb"
    echo "$c" >>"$tmp/c"; echo "$s" >>"$tmp/s"; echo "$n" >>"$tmp/n"; echo "$m" >>"$tmp/m"
    echo "$n $c" | awk '{print $1/$2}' >>"$tmp/r"
    echo "$n $s" | awk '{print $1/$2}' >>"$tmp/rs"
  done
  printf '%-8s %10.3f %14.3f %12.3f %14.2f %20.2f %14.1f\n' "${megas} MB" "$(mediana <"$tmp/c")" "$(mediana <"$tmp/s")" \
    "$(mediana <"$tmp/n")" "$(mediana <"$tmp/r")" "$(mediana <"$tmp/rs")" "$(mediana <"$tmp/m" | awk '{print $1/1024}')"
  rm -f "$archivo"
done
