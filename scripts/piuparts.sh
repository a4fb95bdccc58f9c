#!/usr/bin/env bash
# Debian's piuparts on the program's package, by hand (as root; it changes nothing of this
# system): the install-and-purge test of this version's package, and the upgrade from one
# version to the next (both built here from this checkout, the older one offered to the chroot's
# apt from a folder of its own), with the Debian archive this machine's apt uses.
#   bash scripts/piuparts.sh [versión anterior] [versión nueva]     (1.0.0 1.0.1)
set -euo pipefail
cd "$(dirname "$0")/.."
anterior=${1:-1.0.0}
nueva=${2:-1.0.1}
[ "$(id -u)" -eq 0 ] || { echo "piuparts necesita root: sudo bash $0" >&2; exit 1; }
command -v piuparts >/dev/null || { echo "falta piuparts: apt-get install piuparts" >&2; exit 1; }

# The archive of this machine's first Debian source, in either of apt's two formats.
espejo=$(
  { awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
    awk '$1 == "deb" {for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) {print $i; break}}' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
  } | sed -n 1p)
[ -n "$espejo" ] || { echo "no se encontró el archivo de Debian en la configuración de apt" >&2; exit 1; }
. /etc/os-release
distro=${VERSION_CODENAME:-bookworm}

trabajo=$(mktemp -d /var/tmp/moskela-piuparts.XXXXXX)
trap 'rm -rf "$trabajo"' EXIT
for v in "$anterior" "$nueva"; do
  cmake -S . -B "build-paquete-$v" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOSKELA_VERSION="$v" -DMOSKELA_PRUEBAS=OFF >/dev/null
  cmake --build "build-paquete-$v" --target package -j "$(nproc)" >/dev/null
done
mkdir -p "$trabajo/repo"
cp "build-paquete-$anterior/InstalarPuntoDeVenta-$anterior.deb" "$trabajo/repo/"
(cd "$trabajo/repo" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)

comunes=(-d "$distro" -m "$espejo" --warn-on-debsums-errors)
echo "== piuparts: instalar y purgar $nueva"
piuparts "${comunes[@]}" "build-paquete-$nueva/InstalarPuntoDeVenta-$nueva.deb"
echo "== piuparts: de $anterior a $nueva, y purgar"
piuparts "${comunes[@]}" --bindmount "$trabajo/repo" --extra-repo "deb [trusted=yes] file://$trabajo/repo ./" \
  "build-paquete-$nueva/InstalarPuntoDeVenta-$nueva.deb"
echo "piuparts: sin errores"
