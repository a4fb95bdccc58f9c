#!/usr/bin/env bash
# Installs, from Debian's packages, what building and running the server needs
# (`preparar.sh demo`), or that and everything the tests need (`preparar.sh`, the test
# command's). Idempotent and quiet when everything is already there; apt's progress shows.
set -euo pipefail
para=${1:-pruebas}

# The program and the server: MariaDB's server programs and client tools, not Debian's own
# server (the program runs an instance of its own), and PHP for the application.
paquetes=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-filesystem1.81-dev
  libssl-dev openssl libcurl4-openssl-dev curl
  nlohmann-json3-dev libfmt-dev zlib1g-dev libexpected-dev
  mariadb-server-core mariadb-client
  php-cli php-cgi php-mysql php-laravel-framework
)
# The tests: sanitizers and fuzzing (llvm: its llvm-symbolizer gives the findings their functions
# and lines), the Windows build under Wine, a systemd to boot and ufw, the anchors of the
# benchmarks, the package's checks and manual page, and a browser for the tablet pages.
if [ "$para" != demo ]; then
  paquetes+=(
    clang libclang-rt-14-dev llvm
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 nsis osslsigncode
    systemd ufw
    nginx-light php-fpm wrk bc lintian scdoc libjs-jquery
    chromium libnss3-tools
  )
fi

faltan=()
for p in "${paquetes[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    faltan+=("$p")
  fi
done
[ ${#faltan[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Faltan paquetes (${faltan[*]}): corre este script como root." >&2
  exit 1
fi

echo "Instalando: ${faltan[*]}"
export DEBIAN_FRONTEND=noninteractive
# The services these packages bring (nginx and php-fpm for the benchmarks) must not start on
# their own.
politica=/usr/sbin/policy-rc.d
puse_politica=no
if [ ! -e "$politica" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$politica"
  chmod 755 "$politica"
  puse_politica=yes
fi
trap '[ "$puse_politica" = yes ] && rm -f "$politica"' EXIT
# No terminal input: apt run from a terminal in the background would be stopped for good when it
# touches it.
apt-get update </dev/null
apt-get install -y --no-install-recommends "${faltan[@]}" </dev/null
