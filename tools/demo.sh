#!/usr/bin/env bash
# The whole chain on one machine: ostrel-cloud (development certificate,
# SQLite, one operator), a plugin base with the first-party plugins installed
# and enabled and cloud control switched on through its local API, and a
# control center whose operator signs in with an emailed code. Prints the center's start link and
# where the sign-in code lands, then runs until Ctrl-C (or SIGTERM), which
# stops every process it started.
#
#   tools/demo.sh [--dir DIR] [--headless] [--xvfb] [--windows-base] [--no-build] [--email ADDR]
#
#   --dir DIR     where all state goes (default build/demo); a directory left
#                 by an earlier demo is emptied first, any other non-empty one
#                 is refused
#   --headless    no window for the control center even where a display exists
#   --xvfb        give the plugin base its own Xvfb screen even where a display
#                 exists (without a display it always gets one)
#   --windows-base  the plugin base is the Windows build (ostrel-base.exe,
#                 OSTREL_WINDOWS_BUILD_DIR, default build/windows) under Wine,
#                 on an Xvfb screen of its own with a Win32 test window (an edit
#                 box) to capture, click and type into; the cloud serves the
#                 Windows tree's plugin catalog
#   --no-build    use the programs already built (OSTREL_BUILD_DIR, default
#                 build/default, and the Windows tree) instead of installing
#                 and building what is missing
#   --email ADDR  the operator allowed to sign in (default operator@example.org)
#
# When everything is up, DIR/demo.json holds the addresses for scripts (the
# end-to-end test reads it): center and base endpoints, cloud URL, CA file,
# outbox, logs, display and X authority file, operator email, the base's peer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

dir="$here/build/demo"
headless=0
own_screen=0
windows_base=0
build=1
email=operator@example.org
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --dir=*) dir="${1#*=}"; shift ;;
    --headless) headless=1; shift ;;
    --xvfb) own_screen=1; shift ;;
    --windows-base) windows_base=1; own_screen=1; shift ;;
    --no-build) build=0; shift ;;
    --email) email="$2"; shift 2 ;;
    --email=*) email="${1#*=}"; shift ;;
    -h|--help) sed -n '2,29p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
builddir="${OSTREL_BUILD_DIR:-$here/build/default}"
windir="${OSTREL_WINDOWS_BUILD_DIR:-$here/build/windows}"

if [ "$build" = 1 ]; then
  builddir="$here/build/default" # where the default preset builds
  log="$here/build/demo-build.log"
  mkdir -p "$here/build"
  echo "demo: installing what is missing and building (log: $log)"
  {
    OSTREL_SKIP_NPM=1 bash "$here/tools/install-deps.sh"
    cmake --preset default -S "$here"
    cmake --build "$builddir" --target ostrel-cloud ostrel-base ostrel-center ostrel_plugin_catalog
    if [ "$windows_base" = 1 ]; then
      OSTREL_WINDOWS_DEPS=1 OSTREL_SKIP_NPM=1 bash "$here/tools/install-deps.sh"
      windows_deps=$(bash "$here/tools/windows-deps.sh" | tail -n 1)
      OSTREL_WINDOWS_DEPS_PREFIX="$windows_deps" cmake --preset windows -S "$here"
      windir="$here/build/windows"
      cmake --build "$windir" --target ostrel-base ostrel_plugin_catalog ostrel_test_window
    fi
  } >"$log" 2>&1 || { echo "demo: build failed; see $log" >&2; tail -n 30 "$log" >&2; exit 1; }
fi
cloud_bin="$builddir/cloud/cmd/ostrel-cloud/ostrel-cloud"
base_bin="$builddir/foundation/cmd/ostrel-base/ostrel-base"
center_bin="$builddir/foundation/cmd/ostrel-center/ostrel-center"
catalog_dir="$builddir/plugins/catalog"
if [ "$windows_base" = 1 ]; then
  base_bin="$windir/foundation/cmd/ostrel-base/ostrel-base.exe"
  catalog_dir="$windir/plugins/catalog"
  window_bin="$windir/plugins/desktop/ostrel_test_window.exe"
  command -v wine >/dev/null || { echo "demo: --windows-base needs Wine (OSTREL_WINDOWS_DEPS=1 tools/install-deps.sh)" >&2; exit 1; }
fi
for f in "$cloud_bin" "$base_bin" "$center_bin" "$catalog_dir/catalog.json"; do
  [ -e "$f" ] || { echo "demo: $f is missing (build it, or drop --no-build)" >&2; exit 1; }
done

# One directory for everything, fresh at every start. The marker keeps a
# mistyped --dir from emptying a directory that is not the demo's.
marker=.ostrel-demo
if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  [ -e "$dir/$marker" ] || { echo "demo: $dir is not empty and not a demo directory; choose another --dir" >&2; exit 1; }
  # The programs hold their instance locks while they run.
  for lock in "$dir/base/base.lock" "$dir/center/center.lock"; do
    [ ! -e "$lock" ] || flock -n "$lock" true || { echo "demo: a demo is still running in $dir" >&2; exit 1; }
  done
  rm -rf "$dir"
fi
mkdir -p "$dir"
chmod 700 "$dir"
dir="$(cd "$dir" && pwd)"
: >"$dir/$marker"
mkdir -p "$dir/logs"

# --- children and their clean end -------------------------------------------
pids=()     # started children, in start order
names=()    # their names, for messages
stopping=0

# Each child runs in a process group of its own (job control below), so a
# Ctrl-C on the terminal reaches only this script, which then stops the
# children in order, each with everything it started.
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  # Wine's processes (the base, its plugins, the test window, the prefix's
  # services) end with their server.
  [ "$windows_base" = 0 ] || WINEPREFIX="$dir/wine" wineserver -k 2>/dev/null || true
  # Last started first: the center and the base before the cloud, the screen last.
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM -- "-$pid" 2>/dev/null || true
    # Each program ends within seconds; one that hangs is killed.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "demo: ${names[$i]} did not stop; killing it" >&2
      kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
}
on_signal() {
  trap '' INT TERM HUP # a second Ctrl-C does not cut the clean stop short
  echo
  echo "demo: stopping"
  stop_all
  rm -f "$dir/demo.json"
  exit 0
}
trap on_signal INT TERM HUP
trap stop_all EXIT
set -m

# start NAME COMMAND...: runs COMMAND in the background, output to logs/NAME.log.
start() {
  local name=$1
  shift
  "$@" </dev/null >"$dir/logs/$name.log" 2>&1 &
  pids+=("$!")
  names+=("$name")
}

die() {
  echo "demo: $*" >&2
  exit 1
}

# alive NAME: fails with the end of its log when the child NAME has ended.
alive() {
  local i
  for i in "${!names[@]}"; do
    if [ "${names[$i]}" = "$1" ] && ! kill -0 "${pids[$i]}" 2>/dev/null; then
      tail -n 20 "$dir/logs/$1.log" >&2
      die "$1 ended early (log: $dir/logs/$1.log)"
    fi
  done
}

# wait_for NAME WHAT COMMAND...: repeats COMMAND until it succeeds, for at
# most 60 s, failing early when the child NAME ends ("-": no child to watch).
wait_for() {
  local name=$1 what=$2
  shift 2
  local end=$((SECONDS + 60))
  until "$@"; do
    alive "$name"
    [ $SECONDS -lt $end ] || die "timed out waiting for $what"
    sleep 0.1
  done
}

json_get() { # json_get FILE KEY: one top-level member of a JSON file
  jq -er --arg k "$2" '.[$k]' "$1"
}

# --- the cloud ----------------------------------------------------------------
"$cloud_bin" dev-cert "$dir/certs" >/dev/null
ca="$dir/certs/ca.pem"
# Our programs trust the development CA only through these variables; no
# certificate check is ever switched off.
trust=(SSL_CERT_FILE="$ca" SSL_CERT_DIR= CURL_CA_BUNDLE="$ca")
"$cloud_bin" -data "$dir/cloud" operator add "$email"
# Port 0: the system picks a free port, which the cloud logs. The demo's own
# base enrols at once (-enroll open; approve is for shared set-ups).
start cloud "$cloud_bin" -listen 127.0.0.1:0 -data "$dir/cloud" -enroll open \
  -tls-cert "$dir/certs/server.pem" -tls-key "$dir/certs/server.key" -catalog-dir "$catalog_dir"
cloud_address() {
  cloud_addr=$(sed -n 's/.*"event":"listening".*"address":"\([0-9.:]*\)".*/\1/p' "$dir/logs/cloud.log" | head -n 1)
  [ -n "$cloud_addr" ]
}
wait_for cloud "the cloud to listen" cloud_address
cloud_url="https://$cloud_addr"

# --- the screen of the controlled computer ----------------------------------
screen_display=""
screen_env=()  # DISPLAY and, for our own screen, XAUTHORITY
if [ "$own_screen" = 1 ] || [ -z "${DISPLAY:-}" ]; then
  # A display number no other X server holds, and a cookie so that only this
  # user's programs reach the screen.
  screen_auth="$dir/xauthority"
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  for n in $(seq 50 199); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    : >"$screen_auth"
    xauth -q -f "$screen_auth" add ":$n" . "$cookie"
    start "xvfb" Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp -auth "$screen_auth"
    xvfb_up() { [ -S "/tmp/.X11-unix/X$n" ] || ! kill -0 "${pids[-1]}" 2>/dev/null; }
    wait_for - "Xvfb :$n" xvfb_up # "-": xvfb_up itself notices its end
    if kill -0 "${pids[-1]}" 2>/dev/null; then
      screen_display=":$n"
      break
    fi
    # Another server took the number meanwhile: try the next one.
    wait "${pids[-1]}" 2>/dev/null || true
    unset 'pids[-1]' 'names[-1]'
  done
  [ -n "$screen_display" ] || die "no free X display number for Xvfb"
  screen_env=(DISPLAY="$screen_display" XAUTHORITY="$screen_auth")
else
  screen_display="$DISPLAY"
  screen_auth="${XAUTHORITY:-}"
  screen_env=(DISPLAY="$screen_display")
fi

# --- the plugin base ----------------------------------------------------------
if [ "$windows_base" = 1 ]; then
  # A Wine prefix of the demo's own, whose persistent server and desktop
  # process see the demo's screen; the Windows programs name this machine's
  # files through drive Z:.
  winpath() { printf 'Z:%s' "${1//\//\\}"; }
  wine_env=(WINEPREFIX="$dir/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d" "${screen_env[@]}")
  mkdir -p "$dir/wine"
  start wineserver env "${wine_env[@]}" wineserver -f -p
  echo "demo: preparing the Wine prefix (a minute the first time)"
  env "${wine_env[@]}" wine cmd /c exit </dev/null >"$dir/logs/wine-prefix.log" 2>&1 || die "the Wine prefix failed (log: $dir/logs/wine-prefix.log)"
  if [ -e "$window_bin" ]; then
    start test-window env "${wine_env[@]}" wine "$window_bin" 200 150 800 600 "$(winpath "$dir/test-window.json")"
  fi
  start base env "${wine_env[@]}" SSL_CERT_FILE="$(winpath "$ca")" SSL_CERT_DIR= CURL_CA_BUNDLE="$(winpath "$ca")" \
    wine "$base_bin" --headless --state "$(winpath "$dir/base")" \
    --cloud "$cloud_url" --catalog "$cloud_url/platform/catalog.json"
else
  start base env "${trust[@]}" "${screen_env[@]}" \
    "$base_bin" --headless --state "$dir/base" \
    --cloud "$cloud_url" --catalog "$cloud_url/platform/catalog.json"
fi
endpoint_ready() { [ -s "$1" ] && json_get "$1" token >/dev/null 2>&1; }
wait_for base "the base's endpoint file" endpoint_ready "$dir/base/base-endpoint.json"
base_url=$(json_get "$dir/base/base-endpoint.json" url)
base_token=$(json_get "$dir/base/base-endpoint.json" token)

# What the base's local user does on its page: install each plugin from the
# catalog, enable it (having seen its permissions), switch cloud control on.
base_api() { # base_api PATH [JSON]: GET without a body, POST with one
  local args=(-sS --fail-with-body -H "X-Ostrel-Token: $base_token")
  [ $# -gt 1 ] && args+=(-H "Content-Type: application/json" --data-binary "$2")
  curl "${args[@]}" "$base_url$1"
}
plugins=$(base_api /api/catalog | jq -r '[.packages[].id] | join(" ")') ||
  die "the base could not read the catalog"
[ -n "$plugins" ] || die "the catalog lists no plugins"
for id in $plugins; do
  base_api /api/plugin/install "{\"id\":\"$id\"}" >/dev/null || die "installing plugin $id failed"
  base_api /api/plugin/enable "{\"id\":\"$id\",\"enabled\":true}" >/dev/null || die "enabling plugin $id failed"
done
base_api /api/config '{"enabled":true,"name":"demo-base"}' >/dev/null || die "switching cloud control on failed"
# The base now polls the cloud; it reads "connected" as soon as the cloud
# answers its first poll (a new consent session's is not held), and is listed
# online from the poll's arrival.
peer=$(base_api /api/status | jq -r .peer)

# --- the control center -------------------------------------------------------
center_flags=(--state "$dir/center" --portal "$cloud_url")
window=0
if [ "$headless" = 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  window=1
else
  center_flags+=(--headless)
fi
start center env "${trust[@]}" "$center_bin" "${center_flags[@]}"
wait_for center "the center's endpoint file" endpoint_ready "$dir/center/center-endpoint.json"
center_url=$(json_get "$dir/center/center-endpoint.json" url)
center_token=$(json_get "$dir/center/center-endpoint.json" token)

# --- ready ----------------------------------------------------------------------
(umask 077 && jq -n \
  --arg center_url "$center_url" --arg center_token "$center_token" \
  --arg base_url "$base_url" --arg base_token "$base_token" --arg peer "$peer" --arg plugins "$plugins" \
  --arg cloud_url "$cloud_url" --arg data "$dir/cloud" --arg ca "$ca" --arg email "$email" --arg logs "$dir/logs" \
  --arg display "$screen_display" --arg xauthority "$screen_auth" --argjson window "$window" \
  '{center: {url: $center_url, token: $center_token},
    base: {url: $base_url, token: $base_token, peer: $peer, plugins: ($plugins | split(" "))},
    cloud: {url: $cloud_url, data: $data, ca: $ca},
    outbox: ($data + "/outbox"), logs: $logs, email: $email, display: $display, xauthority: $xauthority,
    window: ($window == 1)}' >"$dir/demo.json.tmp")
mv "$dir/demo.json.tmp" "$dir/demo.json"

cat <<EOF

Ostrel demo is running (state and logs under $dir).

  control center   $center_url/?token=$center_token
  plugin base      $base_url/?token=$base_token
                   plugins: $plugins; cloud control on; desktop on display $screen_display
$([ "$windows_base" = 1 ] && echo "                   (ostrel-base.exe under Wine; the Win32 test window's record: $dir/test-window.json)")
  ostrel-cloud     $cloud_url (CA: $ca)

Sign in as $email. The sign-in code lands in the development outbox
$dir/cloud/outbox/; the newest one:
  grep -h "code is" $dir/cloud/outbox/*.eml | tail -1

Ctrl-C stops everything.
EOF
[ "$window" = 1 ] && echo "The control center's window is open; the link above works in a browser too."

# Runs until a signal, or until one of the programs ends by itself.
set +e
wait -n "${pids[@]}"
set -e
[ "$stopping" = 1 ] && exit 0
for i in "${!pids[@]}"; do
  kill -0 "${pids[$i]}" 2>/dev/null || echo "demo: ${names[$i]} ended (log: $dir/logs/${names[$i]}.log); stopping the rest" >&2
done
exit 1
