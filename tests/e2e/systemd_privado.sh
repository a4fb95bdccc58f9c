#!/usr/bin/env bash
# Boots Debian's systemd as PID 1 of private PID, mount and network namespaces, into a target of
# the tests' own, so nothing the distribution enabled starts. Its /run, /tmp, journal and unit
# folder are tmpfs of its own: its boot empties /tmp, and nothing it writes there reaches the
# host. Enter it with nsenter -t <its pid> -a.
set -euo pipefail
exec unshare --pid --fork --mount --mount-proc --net --propagation private bash -c '
set -e
for d in /run /tmp /etc/systemd/system /var/log/journal; do
  [ -d "$d" ] && mount -t tmpfs -o mode=755 tmpfs "$d"
done
chmod 1777 /tmp
printf "[Unit]\nDescription=pruebas\nRequires=basic.target\nAfter=basic.target\nAllowIsolate=yes\n" \
  >/etc/systemd/system/pruebas.target
exec /lib/systemd/systemd --unit=pruebas.target
'
