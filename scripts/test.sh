#!/usr/bin/env bash
# The test command: installs what is missing (Debian 12), builds natively and
# for Windows, runs every test natively and under Wine, then the native tests
# under AddressSanitizer+UndefinedBehaviorSanitizer and the threaded tests
# under ThreadSanitizer. The tests run shuffled (seed printed at the start).
#   scripts/test.sh          everything
#   scripts/test.sh --quick  native and Windows only
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# The test programs run their tests in a shuffled order, so no test leans on
# another's leftovers. The seed is printed: TRQSCAN_TEST_SEED=N scripts/test.sh
# repeats a run, as does one program with --gtest_shuffle --gtest_random_seed=N.
seed=${TRQSCAN_TEST_SEED:-$(( (RANDOM * 32768 + RANDOM) % 99999 + 1 ))}
export GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed
echo "=== tests shuffled with seed $seed"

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
