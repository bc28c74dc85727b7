#!/bin/sh
# Runs a Windows test program under Wine on a virtual X server of its own
# (1280 x 800, on a free display number), in a Wine prefix of its own whose
# server and desktop process see that display; stops both afterwards.
#
# usage: xvfb_wine.sh XVFB_RUN PREFIX PROGRAM [ARGS...]
set -u
xvfb_run=$1
prefix=$2
shift 2
mkdir -p "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
# -noreset: the server must not reset when its last client goes.
exec "$xvfb_run" -a -s "-screen 0 1280x800x24 -noreset" sh -c '
  wineserver -p || exit 1
  wine "$@"
  rc=$?
  wineserver -k
  wineserver -w
  exit $rc' sh "$@"
