#!/usr/bin/env bash
# The first command of the README: installs what the native build needs and
# is missing (Debian 12; through sudo when not run as root), builds natively
# and scans the simulated scanner's built-in test page at 300 dpi in colour to
# scan.png, with the progress bar.
#   scripts/scan-demo.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:-scan.png}

# The native build's packages only (the test command installs the rest).
deps=(scripts/install-deps.sh --build)
if [ "$(id -u)" != 0 ] && ! "${deps[@]}" --check; then
    if ! command -v sudo >/dev/null; then
        "${deps[@]}" || true   # prints the line to run as root
        exit 1
    fi
    deps=(sudo "${deps[@]}")
fi
"${deps[@]}"

cmake --preset native >/dev/null
cmake --build --preset native --target trqscan -j "$(nproc 2>/dev/null || echo 2)"
build/native/bin/trqscan --device sim --resolution 300 --mode color -p -o "$output"
echo "wrote $output"
