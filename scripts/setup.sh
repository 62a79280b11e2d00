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
  nginx-light openssl ca-certificates curl python3 python3-pytest python3-pytest-xdist
  dpkg-dev file bsdiff python3-pefile ccache
  libzstd-dev zstd libdivsufsort-dev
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

# Source packages come from a source twin of the configured binary entries.
ensure_source_entries() {
  src_list=/etc/apt/sources.list.d/debian-src.sources
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list 2>/dev/null; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list"
    apt-get update -qq >&2
  fi
}

# Unpacks Debian's source package $1 under $2 and prints its directory.
fetch_source() {
  ensure_source_entries
  rm -rf "$2"; mkdir -p "$2"
  # The newest version's source can be missing from a mirror (a security
  # update published as binaries first): fall back to each listed version.
  local version
  if ! (cd "$2" && apt-get source -qq "$1" >/dev/null 2>&1); then
    for version in $(apt-cache showsrc "$1" | awk '/^Version:/ {print $2}'); do
      rm -rf "${2:?}"/*
      (cd "$2" && apt-get source -qq "$1=$version" >/dev/null 2>&1) && break
    done
  fi
  local dir
  dir="$(find "$2" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -n1)"
  [ -n "$dir" ] || { echo "setup: $1 source package not found" >&2; exit 1; }
  echo "$dir"
}

# Builds Debian's source package $1 with MinGW into .cache/$2-mingw, once:
# skipped when that prefix already holds $3. $4 is the CMake project's folder
# inside the sources; the remaining arguments are its CMake options.
build_mingw_library() {
  local package=$1 prefix="$cache/$2-mingw" marker=$3 project=$4
  shift 4
  [ -f "$prefix/$marker" ] && return 0
  local work="$cache/$2-src" srcdir
  srcdir="$(fetch_source "$package" "$work")"
  cmake -S "$srcdir/$project" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@" >/dev/null
  cmake --build "$work/build" --target install >/dev/null
  rm -rf "$work"
}

# Mbed TLS, Zstandard and libdivsufsort (the publishing tool's suffix
# sorting) as static MinGW libraries.
build_mingw_library mbedtls mbedtls lib/libmbedcrypto.a . \
  -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
  -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF
build_mingw_library libzstd zstd lib/libzstd.a build/cmake \
  -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
  -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF
build_mingw_library libdivsufsort divsufsort lib/libdivsufsort64.a . \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_DIVSUFSORT64=ON -DBUILD_EXAMPLES=OFF -DUSE_OPENMP=OFF
echo "setup: ready" >&2
