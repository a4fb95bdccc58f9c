#!/bin/sh
# Runs a test program under Wine once the prefix's previous wineserver has ended. A wineserver
# lingers a moment after its last program and then shuts down; a program that connects to it
# just then dies at once ("recvmsg: Connection reset by peer"), and its test with it.
# A new prefix is made and booted first, to the end of its boot: a program started while the
# first boot still runs may find the system's own programs (cmd.exe) not ready yet.
if [ -n "${WINEPREFIX:-}" ] && [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w
fi
/usr/lib/wine/wineserver -w
exec /usr/lib/wine/wine64 "$@"
