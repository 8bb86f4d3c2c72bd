#!/usr/bin/env bash
# The first command of the README: installs what is missing (Debian 12),
# builds natively and scans the simulated scanner's built-in test page at
# 300 dpi in colour to scan.png, with the progress bar.
#   scripts/scan-demo.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
output=${1:-scan.png}

scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native --target trqscan -j "$(nproc 2>/dev/null || echo 2)"
build/native/bin/trqscan --device sim --resolution 300 --mode color -p -o "$output"
echo "wrote $output"
