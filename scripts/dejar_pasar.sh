#!/usr/bin/env bash
# As root, lets other users pass through (never list) each folder above the ones given: the
# application's PHP runs as its own unprivileged user, which must reach the installation and the
# demo application it links to.
#   bash scripts/dejar_pasar.sh <carpeta>...
set -euo pipefail
[ "$(id -u)" = 0 ] || exit 0
for d in "$@"; do
  d=$(realpath -m "$d")
  while [ "$d" != / ]; do
    if [ -d "$d" ] && [ -z "$(find "$d" -maxdepth 0 -perm -o+x)" ]; then
      echo "PHP corre como un usuario sin privilegios: se deja pasar a los demás por $d (chmod o+x)"
      chmod o+x "$d"
    fi
    d=$(dirname "$d")
  done
done
