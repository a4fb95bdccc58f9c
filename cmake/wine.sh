#!/bin/sh
# Runs a test program under Wine once the prefix's previous wineserver has ended. A wineserver
# lingers a moment after its last program and then shuts down; a program that connects to it
# just then dies at once ("recvmsg: Connection reset by peer"), and its test with it.
/usr/lib/wine/wineserver -w
exec /usr/lib/wine/wine64 "$@"
