#!/usr/bin/env bash
# The first command of the README: installs what is missing (Debian 12),
# builds natively and scans the simulated scanner's built-in test page at
# 300 dpi in colour to scan.png, with the progress bar.
#   scripts/scan-demo.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:-scan.png}

# The native build only (the Windows cross tools are for scripts/test.sh).
packages=(build-essential cmake ninja-build pkg-config googletest libgtest-dev libbenchmark-dev
          libusb-1.0-0-dev libpng-dev libtiff-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        as_root=()
    elif command -v sudo >/dev/null; then
        as_root=(sudo)
    else
        echo "Missing packages; as root run:" >&2
        echo "  apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing ${missing[*]}"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake --preset native >/dev/null
cmake --build --preset native --target trqscan -j "$(nproc 2>/dev/null || echo 2)"
build/native/bin/trqscan --device sim --resolution 300 --mode color -p -o "$output"
echo "wrote $output"
