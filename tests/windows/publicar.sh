#!/bin/sh
# Publishes an installer in the test's cloud folder as the cloud does: the installer, its
# manifest, and the manifest's signature with the key the test's builds trust.
#   publicar.sh INSTALADOR VERSION CLAVE CARPETA [NOMBRE]
set -eu
instalador=$1 version=$2 clave=$3 carpeta=$4
nombre=${5:-$(basename "$instalador")}
mkdir -p "$carpeta"
cp -f "$instalador" "$carpeta/$nombre"
sha=$(sha256sum "$instalador" | cut -d' ' -f1)
tamano=$(stat -c %s "$instalador")
printf '{"version": "%s", "archivo": "%s", "sha256": "%s", "tamano": %s, "publicado": "2026-12-17"}' \
  "$version" "$nombre" "$sha" "$tamano" >"$carpeta/version.json"
openssl pkeyutl -sign -rawin -inkey "$clave" -in "$carpeta/version.json" | base64 -w0 >"$carpeta/version.json.firma"
