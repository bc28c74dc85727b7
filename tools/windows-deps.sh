#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows (mingw-w64) build from
# Debian's own source packages and caches them outside the clone:
#   OpenSSL, libcurl (with OpenSSL), libzip, libjpeg-turbo (with TurboJPEG),
#   GoogleTest/GoogleMock, plus zlib (Debian's mingw build) and links to the
#   header-only Boost and nlohmann/json.
# Everything is static, x86_64-w64-mingw32, built with the posix-threads
# compilers. The prefix is keyed by the source versions, the compiler and this
# script; a complete prefix is reused as is.
#
#   tools/windows-deps.sh                 build if needed; the prefix is the last line on stdout
#   tools/windows-deps.sh --print-prefix  print the prefix path only (no build, no network)
#
# OSTREL_WINDOWS_DEPS_DIR  cache root (default ~/.cache/ostrel/windows-deps)
# OSTREL_WINDOWS_DEPS_JOBS parallel jobs (default: nproc, at most 8)
#
# The prefix holds include/ (Boost and nlohmann as links into /usr/include),
# lib/*.a, lib/pkgconfig (for PKG_CONFIG_LIBDIR; usable without --static),
# lib/cmake and share/cmake (package configs), .logs/ and the stamp .complete.
# A toolchain with CMAKE_FIND_ROOT_PATH "<prefix>;/usr/x86_64-w64-mingw32"
# and OPENSSL_USE_STATIC_LIBS finds everything; the smoke check at the end
# configures, links and runs (under Wine) a project exactly so.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
host=x86_64-w64-mingw32
cache_root="${OSTREL_WINDOWS_DEPS_DIR:-$HOME/.cache/ostrel/windows-deps}"
mingw_sysroot=/usr/$host

# The binary package that stands for each source package: its candidate's
# source version is what `apt-get source` fetches, so the cache key is known
# without the deb-src indexes.
declare -A source_of=([openssl]=openssl [curl]=curl [libzip]=libzip-dev [libjpeg-turbo]=libturbojpeg0-dev)
sources=(openssl curl libzip libjpeg-turbo)
# Installed packages whose content ends up in (or shapes) the prefix.
inputs=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev
  googletest libboost1.81-dev nlohmann-json3-dev nasm cmake)
debs=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine wine64 dpkg-dev cmake ninja-build pkg-config
  nasm # libjpeg-turbo's SIMD code: the encoder is on the desktop capture path
  libboost1.81-dev nlohmann-json3-dev googletest)

log() { printf '[windows-deps %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
die() {
  log "ERROR: $*"
  exit 1
}

sudo=""
[ "$(id -u)" = 0 ] || sudo=sudo

# Other builds on the machine may hold apt's lists lock for a while.
apt_update() {
  local i
  for i in $(seq 60); do
    $sudo apt-get update -qq && return 0
    log "apt-get update failed (attempt $i; the lists lock may be held); retrying"
    sleep 5
  done
  return 1
}

# "binary source-version" for the candidates of the binary packages given
# (a binNMU's Version differs from its source's: Source names it then).
source_versions() {
  apt-cache show --no-all-versions "$@" 2>/dev/null | awk '
    function put() { if (p != "") print p, (s != "" ? s : v); p = v = s = "" }
    /^Package:/ { put(); p = $2 }
    /^Version:/ { v = $2 }
    /^Source:/ && $3 != "" { s = $3; gsub(/[()]/, "", s) }
    END { put() }'
}

installed_or_candidate() {
  local v
  v="$(dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | awk '/install ok installed/ { print $4 }')"
  [ -n "$v" ] || v="$(apt-cache show --no-all-versions "$1" 2>/dev/null | awk '/^Version:/ { print $2; exit }')"
  printf '%s' "${v:-none}"
}

declare -A version
compute_prefix() {
  local desc="" s p bin ver
  declare -A of_binary=()
  while read -r bin ver; do of_binary[$bin]=$ver; done < <(source_versions "${source_of[@]}")
  for s in "${sources[@]}"; do
    version[$s]="${of_binary[${source_of[$s]}]:-}"
    [ -n "${version[$s]}" ] || die "apt knows no version of ${source_of[$s]} (source $s); run apt-get update"
    desc+="$s=${version[$s]}"$'\n'
  done
  for p in "${inputs[@]}"; do desc+="$p=$(installed_or_candidate "$p")"$'\n'; done
  desc+="script=$(sha256sum "$self" | cut -d' ' -f1)"$'\n'
  key="$(printf '%s' "$desc" | sha256sum | cut -c1-16)"
  key_description="$desc"
  prefix="$cache_root/$key"
}

if [ "${1:-}" = --print-prefix ]; then
  compute_prefix
  printf '%s\n' "$prefix"
  exit 0
elif [ $# -gt 0 ]; then
  die "unknown argument: $1 (usage: $0 [--print-prefix])"
fi

# --- packages ---------------------------------------------------------------
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_update
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

compute_prefix
stamp="$prefix/.complete"
if [ -f "$stamp" ]; then
  log "up to date: $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
# One build per key at a time; a second caller waits and then finds the stamp.
exec 9>"$prefix.lock"
flock 9
if [ -f "$stamp" ]; then
  log "up to date (built meanwhile): $prefix"
  printf '%s\n' "$prefix"
  exit 0
fi

jobs="${OSTREL_WINDOWS_DEPS_JOBS:-$(nproc)}"
[ "$jobs" -le 8 ] || jobs=8
work="$(mktemp -d "${TMPDIR:-/tmp}/ostrel-windows-deps.XXXXXX")"
src_list=""
wineprefix=""
cleanup() {
  local rc=$?
  if [ -n "$wineprefix" ]; then
    WINEPREFIX="$wineprefix" wineserver -k 2>/dev/null || true
  fi
  if [ -n "$src_list" ] && [ -f "$src_list" ]; then
    log "removing the temporary deb-src entry"
    $sudo rm -f "$src_list"
    apt_update || log "apt-get update after removing the deb-src entry failed"
  fi
  rm -rf "$work"
  [ $rc = 0 ] || log "failed (exit $rc); the incomplete prefix $prefix is rebuilt next time"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "prefix $prefix (key $key), work dir $work, $jobs jobs"
printf '%s' "$key_description" | sed 's/^/  /' >&2
t_all=$SECONDS
rm -rf "$prefix"
# Step logs stay in the prefix (.logs) for a look after the fact.
mkdir -p "$prefix"/{include,lib/pkgconfig,lib/cmake,.logs}

# --- sources ----------------------------------------------------------------
src_list=/etc/apt/sources.list.d/ostrel-windows-deps-src.sources
log "fetching Debian sources: $(for s in "${sources[@]}"; do printf '%s=%s ' "$s" "${version[$s]}"; done)"
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed -E 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
elif [ -f /etc/apt/sources.list ]; then
  src_list=/etc/apt/sources.list.d/ostrel-windows-deps-src.list
  sed -nE 's/^deb[[:space:]]/deb-src /p' /etc/apt/sources.list | $sudo tee "$src_list" >/dev/null
else
  src_list=""
  die "no apt sources entry to derive a deb-src entry from"
fi
apt_update
mkdir -p "$work/src"
(
  cd "$work/src"
  for s in "${sources[@]}"; do
    apt-get source -qq "$s=${version[$s]}" >/dev/null 2>"$work/src/$s.log" ||
      {
        cat "$work/src/$s.log" >&2
        exit 1
      }
  done
) || die "apt-get source failed"
$sudo rm -f "$src_list"
src_list=""
apt_update || log "apt-get update after removing the deb-src entry failed"

srcdir() {
  local d
  d="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1)"
  [ -n "$d" ] || die "no unpacked source for $1"
  printf '%s' "$d"
}

export CC=$host-gcc-posix CXX=$host-g++-posix
# CMake's own find paths for the libraries: the prefix (what is built so far)
# and the mingw runtime; nothing from the Linux host.
cat >"$work/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_FIND_ROOT_PATH "$prefix;$mingw_sysroot")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
EOF
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH=""
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF)

declare -A took
# Each step runs in a subshell with -e in force (a function called as
# `f || handler` would run with -e ignored).
timed() {
  local name=$1 t=$SECONDS rc
  shift
  log "building $name"
  set +e
  (
    set -e
    "$@"
  ) >"$prefix/.logs/$name.log" 2>&1
  rc=$?
  set -e
  if [ $rc != 0 ]; then
    tail -n 60 "$prefix/.logs/$name.log" >&2
    die "$name failed (log above)"
  fi
  took[$name]=$((SECONDS - t))
  log "built $name in ${took[$name]}s"
}

# Static libraries fold their private dependencies into Libs: a consumer's
# plain `pkg_check_modules` (not STATIC) must link everything that is needed.
# The list is tidied: archives of the prefix by name (-lssl, not a path), the
# compiler driver's own libraries dropped, repeats kept at their last place
# (what a static link order needs).
fold_private_libs() {
  local pc=$1 libs
  libs="$(sed -n 's/^Libs\(\.private\)\{0,1\}:[[:space:]]*//p' "$pc" | tr '\n' ' ')"
  libs="$(printf '%s\n' $libs | awk -v lib="$prefix/lib/" '
    index($0, lib) == 1 && /\.a$/ { $0 = "-l" substr($0, length(lib) + 4, length($0) - length(lib) - 5) }
    /^-l(mingw32|gcc|gcc_s|moldname|mingwex|msvcrt|kernel32)$/ { next }
    { tok[NR] = $0; last[$0] = NR }
    END { for (i = 1; i <= NR; i++) if ((i in tok) && last[tok[i]] == i) printf "%s ", tok[i] }')"
  sed -i -e "s|^Libs:.*$|Libs: ${libs% }|" -e '/^Libs.private:/d' "$pc"
}

# --- zlib: Debian's mingw build, copied so that -lz and find_library(z) in
# the prefix find the static archive before the mingw runtime's import library.
build_zlib() {
  cp "$mingw_sysroot/include/zlib.h" "$mingw_sysroot/include/zconf.h" "$prefix/include/"
  cp "$mingw_sysroot/lib/libz.a" "$prefix/lib/"
  local zver
  zver="$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$prefix/include/zlib.h")"
  cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library
Version: $zver
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}
timed zlib build_zlib

build_openssl() {
  cd "$(srcdir openssl)"
  # CC without the prefix: Configure puts --cross-compile-prefix in front.
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 --cross-compile-prefix=$host- \
    no-shared no-module no-tests --prefix="$prefix" --libdir=lib
  grep -q "^CC=\$(CROSS_COMPILE)gcc-posix" Makefile || die "OpenSSL's Makefile does not use gcc-posix"
  # The directories compiled in for openssl.cnf, engines and modules: Configure
  # would put this Linux prefix in front of any Windows path. These are
  # upstream's Windows defaults, writable by administrators only (a directory
  # users may create, such as C:\usr\local, would let them plant a config
  # that loads their code into our process).
  local dirs=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules")
  # Two targets in one make run race each other: one run each.
  make -j"$jobs" "${dirs[@]}" build_libs
  make "${dirs[@]}" install_dev
  fold_private_libs "$prefix/lib/pkgconfig/libcrypto.pc"
  sed -i 's/^Requires.private:/Requires:/' "$prefix/lib/pkgconfig/libssl.pc"
  local text
  text="$($host-strings "$prefix/lib/libcrypto.a")"
  grep -Fx 'C:/Program Files/Common Files/SSL' <<<"$text" >/dev/null ||
    die "libcrypto does not carry the Windows OPENSSLDIR"
  ! grep -F "$prefix" <<<"$text" >/dev/null || die "libcrypto names the build prefix"
}
timed openssl build_openssl

build_curl() {
  cmake -S "$(srcdir curl)" -B "$work/build-curl" "${cmake_common[@]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DCURL_ZLIB=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DOPENSSL_ROOT_DIR="$prefix"
  cmake --build "$work/build-curl" -j"$jobs"
  cmake --install "$work/build-curl"
  fold_private_libs "$prefix/lib/pkgconfig/libcurl.pc"
  grep -q -- '-DCURL_STATICLIB' "$prefix/lib/pkgconfig/libcurl.pc" ||
    sed -i 's|^Cflags:\(.*\)$|Cflags:\1 -DCURL_STATICLIB|' "$prefix/lib/pkgconfig/libcurl.pc"
}
timed curl build_curl

build_libzip() {
  cmake -S "$(srcdir libzip)" -B "$work/build-libzip" "${cmake_common[@]}" \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  cmake --build "$work/build-libzip" -j"$jobs"
  cmake --install "$work/build-libzip"
  local pc="$prefix/lib/pkgconfig/libzip.pc"
  fold_private_libs "$pc"
  # zip.h declares everything dllimport on Windows unless ZIP_STATIC is set.
  grep -q -- '-DZIP_STATIC' "$pc" || sed -i 's|^Cflags:\(.*\)$|Cflags:\1 -DZIP_STATIC|' "$pc"
  grep -q -- '-lz' "$pc" || sed -i 's|^Libs:\(.*\)$|Libs:\1 -lz|' "$pc"
}
timed libzip build_libzip

build_libjpeg_turbo() {
  cmake -S "$(srcdir libjpeg-turbo)" -B "$work/build-libjpeg-turbo" "${cmake_common[@]}" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm \
    -DCMAKE_INSTALL_LIBDIR="$prefix/lib" # its own GNUInstallDirs takes "lib" relative to the cwd
  # The install rules also want the static tools (cjpeg, tjbench...); they are
  # small and dropped after the install.
  cmake --build "$work/build-libjpeg-turbo" -j"$jobs"
  cmake --install "$work/build-libjpeg-turbo"
  rm -rf "$prefix/bin" "$prefix/share/man" "$prefix/share/doc"
  [ -f "$prefix/lib/libturbojpeg.a" ] && [ -f "$prefix/lib/pkgconfig/libturbojpeg.pc" ] || die "libjpeg-turbo installed no libturbojpeg"
}
timed libjpeg-turbo build_libjpeg_turbo

build_googletest() {
  cmake -S /usr/src/googletest -B "$work/build-googletest" "${cmake_common[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  cmake --build "$work/build-googletest" -j"$jobs"
  cmake --install "$work/build-googletest"
}
timed googletest build_googletest

# Header-only libraries: links, so the prefix holds them without /usr/include
# (which would bring glibc's headers into the Windows build).
link_header_only() {
  ln -sfn /usr/include/boost "$prefix/include/boost"
  ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
  local nl
  for nl in /usr/share/cmake/nlohmann_json /usr/lib/cmake/nlohmann_json; do
    [ -f "$nl/nlohmann_jsonConfig.cmake" ] && break
  done
  [ -f "$nl/nlohmann_jsonConfig.cmake" ] || die "no nlohmann_jsonConfig.cmake"
  # Its targets file locates the headers relative to itself (../../../include
  # from share/cmake/nlohmann_json), so a copy at the same depth works.
  mkdir -p "$prefix/share/cmake"
  cp -r "$nl" "$prefix/share/cmake/nlohmann_json"
  # Boost's own config is for the Linux build (its compiled components are
  # glibc libraries); FindBoost's header search finds include/boost instead.
}
timed header-only link_header_only

# --- smoke check: a CMake project using the prefix the way the Windows build
# does, linked statically and run under Wine.
smoke() {
  local d="$work/smoke"
  mkdir -p "$d"
  cat >"$d/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(windows_deps_smoke CXX)
set(CMAKE_CXX_STANDARD 23)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_executable(smoke smoke.cpp)
target_link_libraries(smoke PRIVATE OpenSSL::SSL OpenSSL::Crypto CURL::libcurl Boost::headers
  nlohmann_json::nlohmann_json PkgConfig::LIBZIP PkgConfig::TURBOJPEG)
target_link_options(smoke PRIVATE -static)
add_executable(smoke_test smoke_test.cpp)
target_link_libraries(smoke_test PRIVATE GTest::gmock GTest::gtest_main)
target_link_options(smoke_test PRIVATE -static)
EOF
  cat >"$d/smoke.cpp" <<'EOF'
#include <curl/curl.h>
#include <openssl/evp.h>
#include <turbojpeg.h>
#include <zip.h>

#include <boost/version.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

int main() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char pub[32];
  size_t pub_len = sizeof pub;
  if (key == nullptr || EVP_PKEY_get_raw_public_key(key, pub, &pub_len) != 1) return 2;
  EVP_PKEY_free(key);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string ssl = curl->ssl_version != nullptr ? curl->ssl_version : "";
  if (ssl.rfind("OpenSSL/3", 0) != 0) return 3;

  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return 4;
  std::vector<unsigned char> rgb(16 * 16 * 3, 128);
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  if (tjCompress2(tj, rgb.data(), 16, 0, 16, TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_420, 80, 0) != 0) return 5;
  tjFree(jpeg);
  tjDestroy(tj);

  nlohmann::json j = {{"ed25519", pub_len}, {"curl", curl->version}, {"ssl", ssl},
                      {"libzip", zip_libzip_version()}, {"jpeg", jpeg_size > 0}, {"boost", BOOST_VERSION / 100000}};
  std::printf("windows-deps smoke ok %s\n", j.dump().c_str());
  curl_global_cleanup();
  return 0;
}
EOF
  cat >"$d/smoke_test.cpp" <<'EOF'
#include <gmock/gmock.h>
#include <gtest/gtest.h>

TEST(Smoke, Matchers) { EXPECT_THAT(std::string("windows"), testing::StartsWith("win")); }
EOF
  cmake -S "$d" -B "$d/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$d/build" -j"$jobs"

  mkdir -p "$wineprefix"
  export WINEPREFIX="$wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wineserver -p
  wine cmd /c exit
  local out
  out="$(wine "$d/build/smoke.exe" 2>&1)" || die "smoke.exe failed: $out"
  printf '%s\n' "$out"
  printf '%s\n' "$out" | grep -Eq '^windows-deps smoke ok \{"boost":1,"curl":"7\.88\.[0-9]+","ed25519":32,"jpeg":true,"libzip":"1\.[0-9.]+","ssl":"OpenSSL/3\.0\.[0-9]+"\}' ||
    die "smoke.exe did not print the expected line"
  out="$(wine "$d/build/smoke_test.exe" 2>&1)" || die "smoke_test.exe failed: $out"
  printf '%s\n' "$out" | grep -q '\[  PASSED  \] 1 test' || die "smoke_test.exe did not pass: $out"
  wineserver -k || true
}
wineprefix="$work/wine" # set here: the cleanup stops its wineserver on failure
timed smoke smoke
wineprefix=""
sed -n '/^windows-deps smoke ok/p' "$prefix/.logs/smoke.log" >&2

printf '%s' "$key_description" >"$prefix/.complete"
size="$(du -sh "$prefix" | cut -f1)"
log "done in $((SECONDS - t_all))s ($(for n in openssl curl libzip libjpeg-turbo googletest smoke; do printf '%s %ss, ' "$n" "${took[$n]}"; done)prefix $size)"
printf '%s\n' "$prefix"
