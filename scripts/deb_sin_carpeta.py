#!/usr/bin/env python3
"""Makes a Debian package again without one folder entry of its data (the package then does not
own that folder, and dpkg never removes it): every other member, its order, owners, modes and
times stay as they were.
    python3 deb_sin_carpeta.py paquete.deb ./opt/
"""
import io
import lzma
import os
import sys
import tarfile


def leer_ar(datos):
    if not datos.startswith(b"!<arch>\n"):
        raise SystemExit("no es un paquete de Debian")
    miembros, i = [], 8
    while i < len(datos):
        cabecera = datos[i:i + 60]
        nombre = cabecera[:16].decode().strip().rstrip("/")
        largo = int(cabecera[48:58].decode().strip())
        miembros.append((nombre, cabecera, datos[i + 60:i + 60 + largo]))
        i += 60 + largo + (largo % 2)
    return miembros


def cabecera_ar(vieja, largo):
    return vieja[:48] + str(largo).ljust(10).encode() + vieja[58:60]


def main():
    ruta, carpeta = sys.argv[1], sys.argv[2]
    with open(ruta, "rb") as f:
        miembros = leer_ar(f.read())
    salida = []
    quitada = False
    for nombre, cabecera, contenido in miembros:
        if nombre.startswith("data.tar"):
            if not nombre.endswith(".xz"):
                raise SystemExit(f"{nombre}: se esperaba xz")
            viejo = tarfile.open(fileobj=io.BytesIO(contenido), mode="r:xz")
            nuevo_bytes = io.BytesIO()
            # GNU format, as dpkg-deb writes it: long names and links stay as they were.
            nuevo = tarfile.open(fileobj=nuevo_bytes, mode="w:xz", format=tarfile.GNU_FORMAT,
                                 preset=6 | lzma.PRESET_EXTREME)
            for m in viejo.getmembers():
                if m.isdir() and m.name in (carpeta, carpeta.rstrip("/")):
                    quitada = True
                    continue
                nuevo.addfile(m, viejo.extractfile(m) if m.isfile() else None)
            nuevo.close()
            contenido = nuevo_bytes.getvalue()
            cabecera = cabecera_ar(cabecera, len(contenido))
        salida.append((cabecera, contenido))
    if not quitada:
        raise SystemExit(f"{carpeta} no está en {ruta}")
    temporal = ruta + ".parcial"
    with open(temporal, "wb") as f:
        f.write(b"!<arch>\n")
        for cabecera, contenido in salida:
            f.write(cabecera)
            f.write(contenido)
            if len(contenido) % 2:
                f.write(b"\n")
    os.replace(temporal, ruta)


if __name__ == "__main__":
    main()
