#!/usr/bin/env bash
# Installs everything the builds and tests need on a fresh Debian machine.
# Idempotent: a second run only checks what is already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache="$here/.cache"
mkdir -p "$cache"

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  libmbedtls-dev nlohmann-json3-dev googletest
  wine64 wine xvfb xdotool imagemagick x11-utils
  nginx-light openssl ca-certificates curl python3 python3-pytest
  dpkg-dev file bsdiff python3-pefile ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Mbed TLS for MinGW, built once from Debian's own source package.
mbed_prefix="$cache/mbedtls-mingw"
if [ ! -f "$mbed_prefix/lib/libmbedcrypto.a" ]; then
  src_list=/etc/apt/sources.list.d/debian-src.sources
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null; then
    # A source twin of the configured binary entries.
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
    apt-get update -qq
  fi
  work="$cache/mbedtls-src"
  rm -rf "$work"; mkdir -p "$work"
  (cd "$work" && apt-get source -qq mbedtls >/dev/null 2>&1)
  srcdir="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'mbedtls-*' | head -n1)"
  [ -n "$srcdir" ] || { echo "setup: mbedtls source package not found" >&2; exit 1; }
  cmake -S "$srcdir" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$mbed_prefix" \
    -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON \
    -DMBEDTLS_FATAL_WARNINGS=OFF >/dev/null
  cmake --build "$work/build" --target install >/dev/null
  rm -rf "$work"
fi
echo "setup: ready" >&2
