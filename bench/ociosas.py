#!/usr/bin/env python3
"""Idle TLS connections for bench/tls.sh.

  ociosas.py <puerto> <cuantas> <destino>
      Opens that many TLS connections to 127.0.0.1:<puerto>, each with one kept-alive GET of
      <destino> read to its end, prints "listas" and holds them until standard input closes.
"""
import resource
import socket
import ssl
import sys

puerto, cuantas, destino = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (duro, duro))
contexto = ssl.create_default_context()
contexto.check_hostname = False
contexto.verify_mode = ssl.CERT_NONE
pedido = f"GET {destino} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
abiertas = []
for _ in range(cuantas):
    s = contexto.wrap_socket(socket.create_connection(("127.0.0.1", puerto)))
    s.sendall(pedido)
    r = b""
    while b"\r\n\r\n" not in r:
        r += s.recv(65536)
    cabeza, _, cuerpo = r.partition(b"\r\n\r\n")
    largo = next(int(l.split(b":")[1]) for l in cabeza.split(b"\r\n") if l.lower().startswith(b"content-length:"))
    while len(cuerpo) < largo:
        cuerpo += s.recv(65536)
    abiertas.append(s)
print("listas", flush=True)
sys.stdin.read()
