#!/usr/bin/env bash
# Lays out an installation at the given base folder with the built program, the demo
# application and screens, and links to Debian's MariaDB and PHP programs.
#   bash scripts/instalacion_demo.sh <carpeta base> <programa moskela>
set -euo pipefail
raiz="$(cd "$(dirname "$0")/.." && pwd)"
base="$1"
programa="$base/programa"
mkdir -p "$programa/mariadb/bin" "$programa/php"
bash "$raiz/scripts/dejar_pasar.sh" "$programa" "$raiz/demo/app" "$raiz/demo/pantallas"
# A copy, not a link: the program finds its installation from its own resolved path.
install -m 755 "$2" "$programa/moskela"
ln -sfn "$raiz/demo/app" "$programa/app"
ln -sfn "$raiz/demo/pantallas" "$programa/pantallas"
ln -sf /usr/bin/php "$programa/php/php"
ln -sf /usr/bin/php-cgi "$programa/php/php-cgi"
for p in /usr/sbin/mariadbd /usr/bin/mariadb /usr/bin/mariadb-admin /usr/bin/mariadb-dump /usr/bin/mariadb-install-db; do
  ln -sf "$p" "$programa/mariadb/bin/$(basename "$p")"
done
