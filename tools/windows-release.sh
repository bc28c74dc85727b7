#!/usr/bin/env bash
# Makes the Windows release zip from a built Windows tree:
#   OUT/ostrel-<version>-windows-x64.zip
#     ostrel-<version>-windows-x64/ostrel-center.exe, ostrel-base.exe
#                                  (Authenticode-signed)
#     ostrel-<version>-windows-x64/release.json
#                                  (release manifest: a signed build record
#                                  of each program, over the signed bytes)
#     ostrel-<version>-windows-x64/catalog/   (the signed plugin catalog)
#     ostrel-<version>-windows-x64/README.md
#   OUT/ostrel-<version>-windows-x64.zip.build.json   (the zip's signed build record)
# then checks what it made: both signatures of each program, the records
# against the files, the zip's entries.
#
#   tools/windows-release.sh [BUILD_DIR [OUT_DIR]]   (build/windows, build/artifacts/windows)
#
# Signing keys (the defaults are for development only; never publish what
# they sign):
#   OSTREL_RELEASE_KEY           Ed25519 release key of the build records
#                                (default testing/keys/release.key)
#   OSTREL_RELEASE_PUBLIC_KEY    its public key in hex, for the check
#                                (default testing/keys/release.pub)
#   OSTREL_AUTHENTICODE_PKCS12   code-signing certificate and key (PKCS#12);
#                                without it a self-signed development
#                                certificate is made in BUILD_DIR/authenticode
#   OSTREL_AUTHENTICODE_PASSWORD_FILE  the PKCS#12 file's password
#   OSTREL_AUTHENTICODE_TIMESTAMP_URL  an RFC 3161 time-stamp server (production)
#   OSTREL_RELEASE_TOOL          ostrel-release to sign with (default the
#                                Linux tree's, else the Windows tree's under Wine)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$here/build/windows}" && pwd)"
out="${2:-$here/build/artifacts/windows}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

die() {
  echo "windows-release: $*" >&2
  exit 1
}
for tool in osslsigncode zip unzip openssl; do
  command -v "$tool" >/dev/null || die "$tool is not installed (OSTREL_WINDOWS_DEPS=1 tools/install-deps.sh)"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || die "no project version in $build/CMakeCache.txt (not a configured tree?)"
name="ostrel-$version-windows-x64"
center="$build/foundation/cmd/ostrel-center/ostrel-center.exe"
base="$build/foundation/cmd/ostrel-base/ostrel-base.exe"
catalog="$build/plugins/catalog"
for f in "$center" "$base" "$catalog/catalog.json"; do
  [ -f "$f" ] || die "$f is missing: build the Windows tree first (cmake --build --preset windows)"
done

release_key="${OSTREL_RELEASE_KEY:-$here/testing/keys/release.key}"
public_key="${OSTREL_RELEASE_PUBLIC_KEY:-$(cat "$here/testing/keys/release.pub")}"
wine_paths=0
if [ -n "${OSTREL_RELEASE_TOOL:-}" ]; then
  release_tool=("$OSTREL_RELEASE_TOOL")
elif [ -x "$here/build/default/tools/release/ostrel-release" ]; then
  release_tool=("$here/build/default/tools/release/ostrel-release")
else
  # The Windows build of the tool, as the tree's catalog was signed; its
  # paths are Wine's (Z: is this machine's root).
  release_tool=(env WINEPREFIX="$build/wine" WINEDEBUG=-all wine "$build/tools/release/ostrel-release.exe")
  wine_paths=1
fi
# A path as the release tool names it.
tool_path() {
  if [ "$wine_paths" = 1 ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi
}

# Authenticode: the production certificate when given, else a development
# one made once per tree (self-signed, code signing only).
sign_args=()
if [ -n "${OSTREL_AUTHENTICODE_PKCS12:-}" ]; then
  sign_args=(-pkcs12 "$OSTREL_AUTHENTICODE_PKCS12")
  [ -z "${OSTREL_AUTHENTICODE_PASSWORD_FILE:-}" ] || sign_args+=(-readpass "$OSTREL_AUTHENTICODE_PASSWORD_FILE")
  verify_args=()
else
  dev="$build/authenticode"
  if [ ! -f "$dev/dev-codesign.pem" ]; then
    mkdir -p "$dev"
    chmod 700 "$dev"
    openssl req -x509 -newkey rsa:3072 -sha256 -nodes -days 397 -keyout "$dev/dev-codesign.key" -out "$dev/dev-codesign.pem" \
      -subj "/CN=Ostrel development code signing (testing only)/O=Ostrel" \
      -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,codeSigning" \
      -addext "basicConstraints=critical,CA:FALSE" 2>/dev/null
  fi
  sign_args=(-certs "$dev/dev-codesign.pem" -key "$dev/dev-codesign.key")
  verify_args=(-CAfile "$dev/dev-codesign.pem")
fi
[ -z "${OSTREL_AUTHENTICODE_TIMESTAMP_URL:-}" ] || sign_args+=(-ts "$OSTREL_AUTHENTICODE_TIMESTAMP_URL")

stage="$(mktemp -d "$out/.stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
dir="$stage/$name"
mkdir -p "$dir"
for exe in "$center" "$base"; do
  osslsigncode sign "${sign_args[@]}" -h sha256 -n "Ostrel $(basename "$exe" .exe)" -i https://ostrel.io \
    -in "$exe" -out "$dir/$(basename "$exe")" >/dev/null
done
cp -r "$catalog" "$dir/catalog"
cp "$here/README.md" "$dir/README.md"

# The build records cover the Authenticode-signed bytes that ship.
records=()
for role in center base; do
  records+=("$("${release_tool[@]}" sign --key "$(tool_path "$release_key")" --file "$(tool_path "$dir/ostrel-$role.exe")" \
    --component "$role" --version "$version" --os windows --arch amd64 --form desktop | tr -d '\r')")
done
printf '{"schema":1,"version":"%s","builds":[%s,%s]}\n' "$version" "${records[0]}" "${records[1]}" >"$dir/release.json"

rm -f "$out/$name.zip"
(cd "$stage" && find "$name" -exec touch -h -d "@${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct)}" {} + &&
  find "$name" -type f | LC_ALL=C sort | zip -qX "$out/$name.zip" -@)
"${release_tool[@]}" sign --key "$(tool_path "$release_key")" --file "$(tool_path "$out/$name.zip")" --component ostrel \
  --version "$version" --os windows --arch amd64 --form zip | tr -d '\r' >"$out/$name.zip.build.json"

# Check what was made, from the zip itself.
check="$stage/check"
mkdir -p "$check"
unzip -q "$out/$name.zip" -d "$check"
for role in center base; do
  exe="$check/$name/ostrel-$role.exe"
  osslsigncode verify "${verify_args[@]}" -in "$exe" >"$stage/verify.log" 2>&1 ||
    die "Authenticode check of ostrel-$role.exe failed: $(cat "$stage/verify.log")"
  python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); print(json.dumps([b for b in m["builds"] if b["component"]==sys.argv[2]][0]))' \
    "$check/$name/release.json" "$role" >"$stage/$role.build.json"
  [ "$("${release_tool[@]}" verify --public "$public_key" --build "$(tool_path "$stage/$role.build.json")" \
    --file "$(tool_path "$exe")" | tr -d '\r')" = ok ] || die "the build record of ostrel-$role.exe does not check out"
done
[ "$("${release_tool[@]}" verify --public "$public_key" --build "$(tool_path "$out/$name.zip.build.json")" \
  --file "$(tool_path "$out/$name.zip")" | tr -d '\r')" = ok ] || die "the zip's build record does not check out"
cmp -s "$check/$name/catalog/catalog.json" "$catalog/catalog.json" || die "the catalog in the zip differs from the tree's"
echo "$out/$name.zip"
