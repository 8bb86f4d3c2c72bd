#!/usr/bin/env bash
# The test command: installs what is missing (Debian 12), builds natively and
# for Windows, runs every test natively and under Wine, then the native tests
# under AddressSanitizer+UndefinedBehaviorSanitizer and the threaded tests
# under ThreadSanitizer.
#   scripts/test.sh          everything
#   scripts/test.sh --quick  native and Windows only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
run_preset() {
    local preset=$1
    echo "=== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "=== $preset: test"
    ctest --preset "$preset" -j "$jobs"
}

run_preset native
run_preset windows
if [ "$quick" = 0 ]; then
    run_preset asan
    run_preset tsan
fi
echo "=== all tests passed"
