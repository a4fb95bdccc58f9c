# Shared by the benchmarks that stand nginx beside the program; sourced, not run.

# cadenaNginx <carpeta>: an ECDSA P-256 root and a P-256 leaf for 127.0.0.1 signed by it, as the
# program's local authority issues them: <carpeta>/cadena.crt (leaf and root) and hoja.key.
cadenaNginx() {
  (
    cd "$1"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=raiz de prueba" \
      -keyout raiz.key -out raiz.crt 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" -keyout hoja.key -out hoja.csr 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n' >ext.cnf
    openssl x509 -req -in hoja.csr -CA raiz.crt -CAkey raiz.key -CAcreateserial -days 30 -sha256 -extfile ext.cnf \
      -out hoja.crt 2>/dev/null
    cat hoja.crt raiz.crt >cadena.crt
  )
}

# inicioNginx <carpeta>: the first lines of an nginx.conf whose pid and error log are in that
# folder, up to the inside of its http block (no access log, the system's MIME types).
inicioNginx() {
  cat <<CONF
worker_processes auto;
pid $1/nginx.pid;
error_log $1/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
CONF
}
