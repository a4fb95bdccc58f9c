#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the demo need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

# llvm: its llvm-symbolizer gives the sanitizers' and the fuzzers' findings their functions and lines.
paquetes=(
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev llvm
  libboost1.81-dev libboost-filesystem1.81-dev
  libssl-dev openssl libcurl4-openssl-dev curl
  nlohmann-json3-dev libfmt-dev zlib1g-dev libexpected-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client
  php-cli php-cgi php-mysql php-laravel-framework
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64
  systemd ufw
  nginx-light wrk bc lintian
  chromium libnss3-tools
)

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
# The system's own MariaDB must not start: the program runs its own instance.
politica=/usr/sbin/policy-rc.d
puse_politica=no
if [ ! -e "$politica" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$politica"
  chmod 755 "$politica"
  puse_politica=yes
fi
trap '[ "$puse_politica" = yes ] && rm -f "$politica"' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${faltan[@]}" >/dev/null
