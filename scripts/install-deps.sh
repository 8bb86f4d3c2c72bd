#!/usr/bin/env bash
# Installs the Debian packages that are missing. This is the one list of the
# packages the project needs. As root it runs apt-get; otherwise it prints the
# one line to run and stops.
#   scripts/install-deps.sh           the test command: native and Windows builds
#   scripts/install-deps.sh --native  the test command without the Windows build
#   scripts/install-deps.sh --build   the native build alone (scripts/scan-demo.sh)
#   scripts/install-deps.sh --package the native and Windows builds with the
#                                     packaging tools (scripts/package.sh)
#   ... --check                       installs nothing: exit status 1 when any is missing
set -euo pipefail

# Everything the native configure and build needs.
build_packages=(build-essential cmake ninja-build pkg-config googletest libgtest-dev libbenchmark-dev
                libusb-1.0-0-dev libpng-dev libtiff-dev libjpeg62-turbo-dev zlib1g-dev
                libmicrohttpd-dev libpugixml-dev libavahi-client-dev help2man)
# The native tests: clang with its sanitizer runtimes, and what the tests run.
test_packages=(clang libclang-rt-14-dev groff-base
               python3 python3-pytest python3-numpy python3-pil poppler-utils qpdf
               avahi-daemon avahi-utils dbus iproute2 curl chromium chromium-driver python3-selenium)
windows_packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 lld llvm)
# scripts/package.sh: the Debian packaging tools, lintian and zip.
package_tools=(debhelper dh-python dpkg-dev python3 lintian zip)

set_name=all
check=0
for arg in "$@"; do
    case "$arg" in
        --native|--build|--package) set_name=${arg#--} ;;
        --check) check=1 ;;
        *) echo "unknown option: $arg (--native, --build, --package, --check)" >&2; exit 2 ;;
    esac
done
packages=("${build_packages[@]}")
case "$set_name" in
    native) packages+=("${test_packages[@]}") ;;
    all) packages+=("${test_packages[@]}" "${windows_packages[@]}") ;;
    package) packages+=("${windows_packages[@]}" "${package_tools[@]}") ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
[ "$check" = 1 ] && exit 1
if [ "$(id -u)" = 0 ]; then
    echo "Installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
fi
