#!/usr/bin/env bash
# Installs what is needed, builds, lays out a demo installation under build/demo (the demo
# application and screens, links to Debian's MariaDB and PHP), installs it and runs the server
# in the foreground until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/preparar.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target moskela -j "$(nproc)"

base="$PWD/build/demo/PuntoDeVenta"
programa="$base/programa"
mkdir -p "$programa/mariadb/bin" "$programa/php"
# A copy, not a link: the program finds its installation from its own resolved path.
install -m 755 build/src/moskela "$programa/moskela"
ln -sfn "$PWD/demo/app" "$programa/app"
ln -sfn "$PWD/demo/pantallas" "$programa/pantallas"
ln -sf /usr/bin/php "$programa/php/php"
ln -sf /usr/bin/php-cgi "$programa/php/php-cgi"
for p in /usr/sbin/mariadbd /usr/bin/mariadb /usr/bin/mariadb-admin /usr/bin/mariadb-dump /usr/bin/mariadb-install-db; do
  ln -sf "$p" "$programa/mariadb/bin/$(basename "$p")"
done

moskela="$programa/moskela"
echo "Instalación de prueba en $base"
echo "\$ moskela instalar"
"$moskela" instalar
echo
echo "\$ moskela correr    (Ctrl+C para detenerlo; desde otra terminal: $moskela estado)"
exec "$moskela" correr
