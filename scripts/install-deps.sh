#!/usr/bin/env bash
# Installs the Debian packages the build needs that are missing. As root it
# runs apt-get; otherwise it prints the one line to run and stops.
#   scripts/install-deps.sh           native and Windows builds
#   scripts/install-deps.sh --native  the native builds only (g++ and clang)
set -euo pipefail
packages=(build-essential clang cmake ninja-build pkg-config googletest libgtest-dev libbenchmark-dev
          libusb-1.0-0-dev libpng-dev libtiff-dev help2man groff-base
          python3 python3-pytest python3-numpy python3-pil
          libjpeg62-turbo-dev poppler-utils qpdf
          libmicrohttpd-dev libpugixml-dev libavahi-client-dev avahi-daemon avahi-utils dbus
          iproute2 curl chromium chromium-driver python3-selenium)
windows_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 lld llvm)
case "${1:-}" in
    --native) ;;
    "") packages+=("${windows_packages[@]}") ;;
    *) echo "unknown option: $1 (--native or none)" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
fi
