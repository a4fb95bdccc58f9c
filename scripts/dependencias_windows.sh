#!/usr/bin/env bash
# Cross-builds OpenSSL and libcurl for Windows (x86_64-w64-mingw32, static libraries) from
# Debian's own source packages, into a prefix outside the checkout named after their versions.
# Does nothing when that prefix is already complete. Prints the prefix on its last line.
#   bash scripts/dependencias_windows.sh
# MOSKELA_DEPENDENCIAS_WINDOWS sets the folder that holds the prefixes (default: ~/.cache/moskela-windows).
set -euo pipefail
raiz_cache=${MOSKELA_DEPENDENCIAS_WINDOWS:-${XDG_CACHE_HOME:-$HOME/.cache}/moskela-windows}
nucleos=$(nproc)
mkdir -p "$raiz_cache"

# apt with source lines of its own: the same archives as the system's binary lines, as deb-src,
# with lists and downloads kept in the cache, so the system's apt state is never touched.
apt_propio="$raiz_cache/apt"
mkdir -p "$apt_propio/fuentes" "$apt_propio/listas/partial" "$apt_propio/descargas/archives/partial"
: >"$apt_propio/fuentes/vacio.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -e "$f" ] && sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$apt_propio/fuentes/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -e "$f" ] && grep -E '^deb ' "$f" | sed 's/^deb /deb-src /' >"$apt_propio/fuentes/$(basename "$f" .list)-src.list" || true
done
apt_opciones=(-o "Dir::Etc::SourceList=$apt_propio/fuentes/vacio.list" -o "Dir::Etc::SourceParts=$apt_propio/fuentes"
  -o "Dir::State::Lists=$apt_propio/listas" -o "Dir::Cache=$apt_propio/descargas" -o "APT::Sandbox::User=root")

# Every version of a source package the lists name, newest first.
versiones() { { apt-cache "${apt_opciones[@]}" showsrc "$1" 2>/dev/null || true; } | awk '/^Version:/ {print $2}' | sort -Vru; }
[ -n "$(versiones openssl)" ] && [ -n "$(versiones curl)" ] || apt-get "${apt_opciones[@]}" -qq update >/dev/null
mapfile -t vssl < <(versiones openssl)
mapfile -t vcurl < <(versiones curl)
[ ${#vssl[@]} -gt 0 ] && [ ${#vcurl[@]} -gt 0 ] || { echo "no se encontraron las fuentes de openssl y curl" >&2; exit 1; }

# A prefix already built from versions the archive still names: nothing to do.
for a in "${vssl[@]}"; do
  for b in "${vcurl[@]}"; do
    if [ -f "$raiz_cache/openssl-$a-curl-$b/.completo" ]; then
      echo "$raiz_cache/openssl-$a-curl-$b"
      exit 0
    fi
  done
done

inicio=$SECONDS
obra=$(mktemp -d "$raiz_cache/obra.XXXXXX")
trap 'rm -rf "$obra"' EXIT
cd "$obra"
# The newest version the archive can still hand out (a mirror may lag behind its lists);
# apt checks every file it fetches against the archive's signed index.
bajar() {
  local v
  for v in $(versiones "$1"); do
    if apt-get "${apt_opciones[@]}" -qq source "$1=$v" >>"$obra/fuentes.log" 2>&1; then
      echo "$v"
      return 0
    fi
  done
  cat "$obra/fuentes.log" >&2
  return 1
}
vs=$(bajar openssl)
vc=$(bajar curl)
prefijo="$raiz_cache/openssl-$vs-curl-$vc"
parcial="$prefijo.parcial"
rm -rf "$prefijo" "$parcial"
echo "Compilando OpenSSL $vs y libcurl $vc para Windows en $prefijo" >&2

(
  cd "$obra"/openssl-*/
  ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
    --prefix="$parcial" --libdir=lib --openssldir="$parcial/ssl" >"$obra/openssl-configure.log"
  make -j "$nucleos" build_libs >"$obra/openssl-make.log" 2>&1 || { tail -40 "$obra/openssl-make.log" >&2; exit 1; }
  make install_dev >"$obra/openssl-install.log" 2>&1
)

(
  cd "$obra"/curl-*/
  # HTTPS through that OpenSSL and nothing else: no other protocols, compression, IDN or HTTP/2.
  PKG_CONFIG_LIBDIR="$parcial/lib/pkgconfig" PKG_CONFIG_PATH="" \
    CPPFLAGS="-DCURL_STATICLIB" LIBS="-lws2_32 -lcrypt32 -lbcrypt -luser32 -ladvapi32" \
    ./configure --host=x86_64-w64-mingw32 --prefix="$parcial" --disable-shared --enable-static \
    --with-openssl="$parcial" --without-zlib --without-brotli --without-zstd --without-libidn2 \
    --without-nghttp2 --without-libpsl --without-librtmp --without-libssh2 --without-ngtcp2 --without-nghttp3 \
    --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
    --disable-manual --disable-docs --disable-ntlm --disable-kerberos-auth --disable-negotiate-auth \
    --disable-alt-svc --disable-hsts --disable-cookies --disable-netrc --without-ca-bundle --without-ca-path \
    >"$obra/curl-configure.log" 2>&1 || { tail -40 "$obra/curl-configure.log" >&2; exit 1; }
  make -j "$nucleos" -C lib >"$obra/curl-make.log" 2>&1 || { tail -40 "$obra/curl-make.log" >&2; exit 1; }
  make -C lib install >"$obra/curl-install.log" 2>&1
  make -C include install >>"$obra/curl-install.log" 2>&1
)

touch "$parcial/.completo"
mv "$parcial" "$prefijo"
echo "Listo en $((SECONDS - inicio)) s" >&2
echo "$prefijo"
