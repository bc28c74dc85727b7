#!/usr/bin/env bash
# A throw-away PostgreSQL server for tests and benchmarks, from Debian's
# postgresql package: its own data directory, listening only on a Unix
# socket inside that directory (no TCP port, nothing shared with the system's
# clusters), trust authentication for that socket only.
#
#   pg_server.sh start DIR   initdb + start; prints the connection URL
#                            (also written to DIR/url)
#   pg_server.sh stop DIR    stop the server and remove DIR
#
# Run as root, the server runs as the system user "postgres" (PostgreSQL
# refuses to run as root); otherwise as the calling user. Takes about 2 s.
set -euo pipefail

cmd="${1:-}"; dir="${2:-}"
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR" >&2; exit 2
fi

bindir=""
for d in /usr/lib/postgresql/*/bin; do
  [ -x "$d/initdb" ] && bindir="$d"
done
if [ -z "$bindir" ]; then
  echo "pg_server.sh: no PostgreSQL server found (install Debian's postgresql package)" >&2; exit 1
fi

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir="$(cd "$dir" && pwd)"
    if [ "$(id -u)" = 0 ]; then
      # DIR's parents must let that user through. A private parent under
      # /tmp (from mktemp -d) is opened for traversal; elsewhere the caller
      # must pick a reachable place.
      parent="$(dirname "$dir")"
      case "$parent" in /tmp/*) chmod 711 "$parent" ;; esac
      chown postgres: "$dir"
    fi
    chmod 700 "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U ostrel -A trust -E UTF8 --no-locale --no-sync >"$dir/initdb.log" 2>&1 || {
      cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-c listen_addresses='' -k $dir -p 5432 -c fsync=off -c max_connections=200" start >/dev/null || {
      cat "$dir/server.log" >&2; exit 1; }
    url="postgresql:///postgres?host=$dir&port=5432&user=ostrel"
    printf '%s\n' "$url" >"$dir/url"
    echo "$url"
    ;;
  stop)
    [ -d "$dir/data" ] && as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop DIR" >&2; exit 2
    ;;
esac
