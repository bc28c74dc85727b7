#!/usr/bin/env bash
# Installs what building and testing need, only what is missing. Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

debs=(
  build-essential cmake ninja-build pkg-config mold
  libssl-dev libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev
  libzip-dev libsimdjson-dev
  libsqlite3-dev libpq-dev postgresql
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth imagemagick
  libx11-dev libxext-dev libxtst-dev libturbojpeg0-dev
  chromium python3 python3-cryptography
  curl jq                      # tools/demo.sh
  openssl                      # the cloud portal test offers TLS suites with openssl s_client
  python3-tk fonts-noto-cjk    # the end-to-end test: its test window, Chinese in screenshots
  faketime                     # the never-twice tests step the base's wall clock
  libsecret-1-0 gnome-keyring libsecret-tools dbus-daemon dbus-bin
  prometheus-cpp-dev           # the cloud's metrics (core library only)
  python3-prometheus-client    # the metrics test parses the text format with it
  # The Debian packages (tools/package-test.sh): cpack's dpkg-shlibdeps,
  # lintian, systemd-analyze, the maintainer scripts' adduser, man.
  dpkg-dev lintian systemd adduser man-db
)
# Node.js may come from elsewhere (a newer build); Debian's is used only when
# there is none.
command -v node >/dev/null && command -v npm >/dev/null || debs+=(nodejs npm)
if [ "${OSTREL_BENCH_DEPS:-0}" = 1 ]; then debs+=(wrk nginx hyperfine); fi
# The tsan preset (ThreadSanitizer and the thread-safety analysis) and the
# fuzz preset (tools/fuzz.sh) use clang 19: Debian's default clang 14 cannot
# compile libstdc++'s std::expected. libFuzzer only for fuzzing.
debs+=(clang-19 libclang-rt-19-dev)
# tools/check-style.sh: formatting of changed lines and the naming check.
debs+=(clang-format-19 clang-tidy-19)
if [ "${OSTREL_FUZZ_DEPS:-0}" = 1 ]; then debs+=(libfuzzer-19-dev); fi
if [ "${OSTREL_WINDOWS_DEPS:-0}" = 1 ]; then debs+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine wine64 dpkg-dev nasm osslsigncode zip unzip); fi # the Windows build; tools/windows-deps.sh; tools/windows-release.sh

missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ "${OSTREL_SKIP_NPM:-0}" != 1 ] && [ -f "$here/tests/browser/package.json" ]; then
  if [ ! -d "$here/tests/browser/node_modules/playwright-core" ]; then
    (cd "$here/tests/browser" && npm install --no-audit --no-fund --loglevel=error >/dev/null)
  fi
fi
