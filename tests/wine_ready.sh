#!/bin/sh
# Makes Wine ready before the first Windows test, and keeps it ready.
#
# Every test is a Windows process that needs the Wine server and the
# prefix's system processes (services, explorer, plugplay, ...). Started by
# a test, they would be that test's children and hold its output pipes:
# ctest would wait for the test until the server ends (minutes, while other
# tests keep it alive), and a server that ends between two tests is started
# again, with its system processes, by the next one, under the load of its
# first programs. Started here, with no pipe of ctest's, they serve the
# whole suite, and the server stays 30 s after its last client.
#
# A server that the build's listing of the tests started ends 3 s after
# it; it is awaited, so that ours replaces it. One that other programs keep
# running is left as it is.
timeout 20 wineserver -w </dev/null >/dev/null 2>&1 || true
wineserver -p30 </dev/null >/dev/null 2>&1 || true
# wineboot returns once the prefix is made or brought up to date and its
# system processes are running.
wine wineboot </dev/null >/dev/null 2>&1
