#!/usr/bin/env python3
"""Clients for bench/conexiones.sh.

  conexiones.py abrir <puerto> <cuantas> <desde> ociosas|atascadas
      Opens the connections from address <desde>: "ociosas" send one GET and then wait (a
      kept-alive connection between requests), "atascadas" send a POST header whose body never
      comes. Prints "listas" and holds them until standard input closes.
  conexiones.py goteo <puerto> <cuantas> <desde> [cuerpo]
      Opens the connections from address <desde> (or from each of several, a comma between
      them), each sending its request's header one byte
      every 10 s (with "cuerpo": a POST header at once, and then its body one byte every 10 s),
      and opens a new one for each that the server closes, until standard input closes; then
      prints how many the server closed.
  conexiones.py medir <puerto> <cuantas> <desde> <destino>
      That many GETs one after another, each on a new connection with a 2 s deadline (stopping
      after 20 failures); prints p50 and p99 in ms and how many failed of those tried.
"""
import resource
import socket
import sys
import time


def abrir(puerto, cuantas, desde, modo):
    blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (duro, duro))
    if modo == "ociosas":
        pedido = b"GET /assets/pos-3f2a9c.js HTTP/1.1\r\nHost: x\r\n\r\n"
    else:
        pedido = b"POST /api/ventas HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
    conexiones = []
    for _ in range(cuantas):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((desde, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", puerto))
        conexiones.append(s)
    # Each sends its request once it is connected: with thousands at once, some wait for the
    # kernel to try their SYN again, and a request sent before would be lost.
    import select
    sondeo = select.poll()
    porDescriptor = {s.fileno(): s for s in conexiones}
    for fd in porDescriptor:
        sondeo.register(fd, select.POLLOUT)
    limite = time.time() + 60
    while porDescriptor and time.time() < limite:
        for fd, _ in sondeo.poll(1000):
            s = porDescriptor.pop(fd)
            sondeo.unregister(fd)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                try:
                    s.send(pedido)
                except OSError:
                    pass
    print("listas", flush=True)
    sys.stdin.read()


def goteo(puerto, cuantas, desde, cuerpo=False):
    import select
    blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (duro, duro))
    pedido = b"GET /up HTTP/1.1\r\nHost: x\r\n\r\n"
    cabeza = b"POST /api/ventas HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
    if cuerpo:
        pedido = b"x"

    def nueva(desde):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind((desde, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", puerto))
        if cuerpo:
            # The header as soon as the connection is made; the body a byte at a time.
            sondeo = select.poll()
            sondeo.register(s.fileno(), select.POLLOUT)
            sondeo.poll(2000)
            try:
                s.send(cabeza)
            except OSError:
                pass
        return [s, 0, desde]

    # <desde> may name several addresses, a comma between them: that many from each.
    conexiones = [nueva(d) for d in desde.split(",") for _ in range(cuantas)]
    cerradas = 0
    print("listas", flush=True)
    while True:
        listos, _, _ = select.select([sys.stdin], [], [], 10)
        if listos and not sys.stdin.read(1):
            break
        for i, c in enumerate(conexiones):
            s, enviados, de = c
            try:
                if s.recv(65536, socket.MSG_DONTWAIT) == b"":
                    raise ConnectionError
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                cerradas += 1
                conexiones[i] = nueva(de)
                continue
            try:
                s.send(pedido[enviados % len(pedido):enviados % len(pedido) + 1])
                c[1] = enviados + 1
            except OSError:
                pass
    print(f"cerradas por el servidor {cerradas}", flush=True)


def medir(puerto, cuantas, desde, destino):
    tiempos, fallas = [], 0
    pedido = f"GET {destino} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    intentos = 0
    for _ in range(cuantas):
        if fallas >= 20:
            break
        intentos += 1
        inicio = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", puerto), timeout=2, source_address=(desde, 0))
            s.sendall(pedido)
            r = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                r += d
            s.close()
            if not r.startswith(b"HTTP/1.1 200"):
                fallas += 1
                continue
        except OSError:
            fallas += 1
            continue
        tiempos.append((time.monotonic() - inicio) * 1000)
    tiempos.sort()
    p = lambda q: tiempos[min(len(tiempos) - 1, int(q * len(tiempos)))] if tiempos else float("nan")
    print(f"p50 {p(0.5):.1f} ms  p99 {p(0.99):.1f} ms  fallas {fallas}/{intentos}")


if __name__ == "__main__":
    if sys.argv[1] == "abrir":
        abrir(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
    elif sys.argv[1] == "goteo":
        goteo(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], len(sys.argv) > 5 and sys.argv[5] == "cuerpo")
    else:
        medir(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
